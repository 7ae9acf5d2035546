// HTTP/1.1 over one TCP connection, for the engine client: connect, send and
// receive each by a deadline of their own and each cut off when a stop token
// asks, an answer body capped in size, and an account of whether any byte of a
// request left this process and of an answer arrived.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "engine/engine.hpp"
#include "engine/lookup.hpp"

namespace tessel::engine::detail {

// What went wrong on the wire.
enum class Fault {
  refused,          // no connection could be made (refused, unreachable)
  unresolved,       // the host name has no address
  connect_timeout,  // no connection by the deadline, the name's lookup included
  write_timeout,    // the request was not sent in full by the deadline
  write_broke,      // the connection failed while sending
  read_timeout,     // the answer was not complete by the deadline
  reset,            // the connection was reset while waiting for the answer
  closed_early,     // closed before the first byte of an answer
  cut_short,        // closed in the middle of an answer
  malformed,        // an answer that is not valid HTTP/1.1 or passes a cap of its head
  too_large,        // a success body above the cap
  cancelled,        // the stop token asked to stop
};

// Thrown by Link. `sent`: whether any byte of the request went out;
// `answered`: whether any byte of an answer came in.
struct WireError {
  Fault fault;
  bool sent;
  bool answered = false;
};

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
  bool reusable = false;  // the connection may carry another request
};

// When a wait on the wire gives up: once `clock` reads `at` or more, or as soon
// as `stop` is stopped (a wait already under way is woken).
struct Until {
  double at;
  std::function<double()> clock = core::monotonic_seconds;
  std::stop_token stop = {};

  // Seconds left until `at`; 0 once it has passed.
  double left() const;
};

struct ReceiveLimits {
  Until by;
  std::size_t max_body;        // a 2xx body above it is a too_large fault
  std::size_t max_error_body;  // of any other final status only this much is kept
};

// The most bytes of an answer's head (status line and fields), and of a
// chunk-size or trailer line; more is a malformed fault.
inline constexpr std::size_t MAX_HEAD = 64 * 1024;
inline constexpr std::size_t MAX_LINE = 4096;

// One TCP connection to the engine. Move-only; closes its socket when destroyed.
class Link {
 public:
  // Looks host up and connects to the first of its addresses that accepts,
  // all by `by`; a lookup still under way then is given up. WireError
  // unresolved, refused, connect_timeout or cancelled.
  static Link open(const std::string& host, int port, const Until& by,
                   const Resolver& resolve = system_resolver());
  // Takes over a connected stream socket (a socket pair in the fuzzer).
  static Link adopt(int fd) { return Link(fd); }

  Link(Link&& other) noexcept;
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // False when the peer has closed the idle connection or sent bytes unasked.
  bool idle_ok() const;
  // Writes head then body by `by`; nothing at all once `by.stop` is stopped.
  // WireError write_timeout, write_broke or cancelled.
  void send(std::string_view head, std::string_view body, const Until& by);
  // Reads one answer (interim 1xx answers skipped). WireError read_timeout,
  // reset, closed_early, cut_short, malformed, too_large or cancelled. A 101
  // is malformed: no request of ours asks to switch protocols.
  Answer receive(const ReceiveLimits& limits);

  // receive() in steps: receive_head() reads the head of the answer (its body
  // and `reusable` not yet set; a declared length above the cap fails here),
  // then next_piece() gives the body in pieces and an empty view at its end.
  // A piece is a view into the connection's buffer, valid until the next call.
  // Faults and caps are receive()'s: a 2xx body fails too_large as soon as it
  // passes the cap; of any other body the pieces stop at its cap. Every cap is
  // checked after each read, so no single read can carry bytes past it.
  Answer receive_head(const ReceiveLimits& limits);
  std::string_view next_piece();
  // The rest of the body, whole.
  std::string rest_of_body();
  // After the last piece: whether the connection may carry another request.
  bool reusable() const;

  double idle_since = 0;  // when it was put back to wait for reuse, on the client's clock

 private:
  explicit Link(int fd) : fd_(fd) {}
  // How the body of the current answer is being read.
  struct Body {
    enum class Framing { none, length, chunked, to_close } framing = Framing::none;
    Until by{};
    std::size_t cap = 0;
    bool error = false;       // a final status outside 2xx: kept only up to the cap
    std::size_t kept = 0;     // bytes of body handed out
    std::size_t left = 0;     // bytes left of the length or of the current chunk
    bool chunk_open = false;  // a chunk's data was read; its line end is due
    bool keep_alive = false;  // the answer lets the connection carry another request
    bool whole = true;        // nothing of the body was left unread
    bool done = true;         // the last piece was given
  };

  // A fault of the answer being read.
  [[noreturn]] void fail(Fault fault) const;
  // Appends what arrives to buf_ by `by`; false at the end of the stream.
  bool fill(const Until& by);
  // fill() by the answer's deadline; the end of the stream is a fault.
  void more();
  // The next line (without its CRLF) of at most max bytes, valid until buf_ changes.
  std::string_view line(std::size_t max);
  // Up to body_.left bytes of what is buffered, reading more when none is.
  std::string_view take();
  // One step of next_piece(): possibly an empty piece before the body's end.
  std::string_view step();

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;    // start of unread bytes in buf_
  bool answered_ = false;  // a byte of the current answer arrived
  Body body_;
};

}  // namespace tessel::engine::detail
