/*
 * Runs one HTTP/1.1 exchange at a time over a non-blocking TCP socket, with poll() bounding how
 * long each step may wait. open() resolves and connects, send() writes the request, and
 * receive_head() parses the head and sets up body_, which step() and take() then consume until
 * next_piece() returns an empty view. Incoming bytes go through buf_, where pos_ marks the first
 * unread one. fill() is the one place that reads the socket, and it may shift the buffer, so views
 * handed out earlier end there. Failures leave as WireError, which records whether request or
 * answer bytes had passed.
 */
#include "engine/wire.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessel::engine::detail {
namespace {

// Upper bound of one recv(), and so of how far buf_ can run past a cap before the caller compares
// sizes. fill() keeps a buffer of this size on its stack.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The longest a stop waits to be seen while a host name is looked up.
constexpr double LOOKUP_SLICE_SECONDS = 0.05;

// The calling thread's wake-up descriptor, made on its first stoppable wait
// and closed when the thread ends; -1 when none can be made (a stop is then
// seen only when the wait ends for another reason).
int wake_fd() {
  struct Wake {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const Wake wake;
  return wake.fd;
}

// ready also covers a hang-up, a socket error and a failed poll(): the socket call made next
// reports those, so callers need only tell a deadline from a stop.
enum class Wait { ready, timed_out, stopped };

// Waits for `events` on fd until `until`, woken at once by its stop token.
Wait wait_for(int fd, short events, const Until& until) {
  const int wake = until.stop.stop_possible() ? wake_fd() : -1;
  const auto ring = [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  };
  // Registered before the first stop check below, so a stop that falls between that check and
  // poll() has already left its count in the eventfd and poll() returns at once. On a token
  // already stopped, emplace runs ring on the spot. The destructor unregisters ring on return,
  // waiting out one in progress on another thread.
  std::optional<std::stop_callback<decltype(ring)>> on_stop;
  if (wake >= 0) on_stop.emplace(until.stop, ring);
  for (;;) {
    if (until.stop.stop_requested()) return Wait::stopped;
    // Rounded up, so 0.3 ms left polls for 1 ms instead of giving up early with 0. The 1e9 cap
    // below keeps the cast within int for a far-off deadline.
    const double left_ms = std::ceil(until.left() * 1000);
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min(left_ms, 1e9)));
    if (r == 0) return Wait::timed_out;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents != 0) return Wait::ready;  // the following call reports an error
    // Only the wake: a ring of this stop, or one left from an earlier request.
    std::uint64_t rings = 0;
    // Reading resets the eventfd's count; otherwise a leftover ring would make poll() return at
    // once, over and over. The next round checks the token, which tells a real stop from a stale
    // ring.
    [[maybe_unused]] const ssize_t n = ::read(wake, &rings, sizeof rings);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  // Views need not end in NUL, so the comparison is bounded by a size both are known to share.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of a header value, trimmed.
std::vector<std::string_view> tokens(std::string_view value) {
  std::vector<std::string_view> out;
  // "gzip, chunked" gives two tokens and an empty value none. A trailing comma adds nothing, since
  // the loop ends when no text is left, but an empty item before a comma is kept as an empty view.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    out.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::size_t> parse_size(std::string_view text, int base) {
  // Fifteen hex digits stay below 2^60, so n cannot overflow a 64-bit size_t. Signs and blanks are
  // refused further down, as characters without a digit value.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::size_t n = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // "1a" in base 16 gives 1, then 1 * 16 + 10 = 26.
    n = n * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
  }
  return n;
}

// A fault before any byte of an answer could arrive.
[[noreturn]] void fail_unanswered(Fault fault, bool sent) { throw WireError{fault, sent}; }

}  // namespace

// An answer is read after its request went out, so `sent` is fixed at true; answered_ separates
// silence from an answer that broke off.
void Link::fail(Fault fault) const { throw WireError{fault, true, answered_}; }

// Clamped at 0 because poll() takes a negative timeout as "wait without limit".
double Until::left() const { return std::max(0.0, at - clock()); }

Link Link::open(const std::string& host, int port, const Until& by, const Resolver& resolve) {
  if (by.stop.stop_requested()) fail_unanswered(Fault::cancelled, false);
  if (by.left() <= 0) fail_unanswered(Fault::connect_timeout, false);
  const std::unique_ptr<NameLookup> lookup = resolve(host, port);
  for (NameLookup::State state = NameLookup::State::pending; state != NameLookup::State::found;) {
    if (by.stop.stop_requested()) fail_unanswered(Fault::cancelled, false);
    const double left = by.left();
    if (left <= 0) fail_unanswered(Fault::connect_timeout, false);
    // In slices, so that a stop is seen while the lookup runs.
    state = lookup->wait(std::min(left, LOOKUP_SLICE_SECONDS));
    if (state == NameLookup::State::failed) fail_unanswered(Fault::unresolved, false);
  }
  int fd = -1;
  Wait gave_up = Wait::ready;
  // Tries one address after another until one connects. A refusal moves on to the next, but a stop
  // or a passed deadline ends the loop, because `by` covers the addresses together.
  for (const addrinfo* ai = lookup->addresses(); ai != nullptr && fd < 0 && gave_up == Wait::ready;
       ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      int err = errno;
      // A connect under way turns the socket writable when it ends, whether it succeeded or not.
      // SO_ERROR then replaces err with the outcome, 0 meaning connected.
      if (err == EINPROGRESS) {
        gave_up = wait_for(fd, POLLOUT, by);
        if (gave_up == Wait::ready) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
      if (gave_up != Wait::ready || err != 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  // gave_up is still ready when the addresses failed by themselves or the list was empty; both
  // count as refused.
  if (fd < 0) {
    fail_unanswered(gave_up == Wait::stopped     ? Fault::cancelled
                    : gave_up == Wait::timed_out ? Fault::connect_timeout
                                                 : Fault::refused,
                    false);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Link(fd);
}

// The default member initialisers run first, so fd_ is -1 and the assignment has no socket to
// close.
Link::Link(Link&& other) noexcept { *this = std::move(other); }

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The -1 left behind keeps the source's destructor from closing the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    pos_ = std::exchange(other.pos_, 0);
    answered_ = other.answered_;
    body_ = other.body_;
    idle_since = other.idle_since;
  }
  return *this;
}

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

bool Link::idle_ok() const {
  // Leftover bytes would be taken for the start of the next answer, so they rule the connection
  // out as a closed socket does.
  if (fd_ < 0 || pos_ < buf_.size()) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // readable means closed by the peer or bytes unasked
}

void Link::send(std::string_view head, std::string_view body, const Until& by) {
  std::size_t done = 0;
  const std::size_t total = head.size() + body.size();
  if (by.stop.stop_requested()) fail_unanswered(Fault::cancelled, false);
  if (by.left() <= 0) fail_unanswered(Fault::write_timeout, false);
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + done), head.size() - done};
    }
    // With a head of 100 bytes, a body of 50 and 120 done, the head part is skipped, in_body is 20
    // and 30 bytes remain to send.
    const std::size_t in_body = done > head.size() ? done - head.size() : 0;
    if (in_body < body.size()) {
      parts[count++] = {const_cast<char*>(body.data() + in_body), body.size() - in_body};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL makes a write to a closed connection return EPIPE, reported as write_broke; the
    // default action of SIGPIPE would end the process.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait w = wait_for(fd_, POLLOUT, by);
      if (w != Wait::ready)
        fail_unanswered(w == Wait::stopped ? Fault::cancelled : Fault::write_timeout, done > 0);
    } else {
      fail_unanswered(Fault::write_broke, done > 0);
    }
  }
}

bool Link::fill(const Until& by) {
  // Drops the bytes already read once they make up half the buffer, which limits how often the
  // rest is moved: of 64 bytes, 40 read ones are erased, while 20 would stay.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[READ_CHUNK];
  for (;;) {
    // Acknowledge at once: an engine that writes its head and body apart waits
    // for that ack (Nagle), and a delayed one costs 40 ms on a kept connection.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const Wait w = wait_for(fd_, POLLIN, by);
    if (w != Wait::ready) fail(w == Wait::stopped ? Fault::cancelled : Fault::read_timeout);
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      answered_ = true;
      return true;
    }
    if (n == 0) return false;
    // Data reported by poll() can be gone by the time of recv(), so this waits again under the
    // same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    fail(Fault::reset);
  }
}

// Serves reads where the end of the stream is an error. A to_close body calls fill() itself,
// because there the end is normal.
void Link::more() {
  // The end of the stream: before any answer byte the engine closed without answering.
  if (!fill(body_.by)) fail(answered_ ? Fault::cut_short : Fault::closed_early);
}

std::string_view Link::line(std::size_t max) {
  std::size_t end;
  // Searching again from pos_ after each read finds a CRLF split between two reads and stays right
  // when fill() has shifted the buffer.
  while ((end = buf_.find("\r\n", pos_)) == std::string::npos) {
    if (buf_.size() - pos_ > max) fail(Fault::malformed);
    more();
  }
  // One read may bring a whole line longer than the cap.
  if (end - pos_ > max) fail(Fault::malformed);
  const std::string_view text(buf_.data() + pos_, end - pos_);
  pos_ = end + 2;
  return text;
}

Answer Link::receive(const ReceiveLimits& limits) {
  Answer answer = receive_head(limits);
  answer.body = rest_of_body();
  // Comes after the body, since reading it settles done, whole and pos_, on which the result
  // depends.
  answer.reusable = reusable();
  return answer;
}

Answer Link::receive_head(const ReceiveLimits& limits) {
  answered_ = false;
  // The fresh Body has done set, and it is cleared only at the end of this method, so after a
  // failed head next_piece() gives nothing.
  body_ = Body{.by = limits.by};
  Answer answer;
  std::string version;
  for (;;) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > MAX_HEAD) fail(Fault::malformed);
      more();
    }
    // One read may bring a whole head longer than the cap.
    if (end - pos_ > MAX_HEAD) fail(Fault::malformed);
    std::string_view head(buf_.data() + pos_, end - pos_);
    const std::size_t eol = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, eol);
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      fail(Fault::malformed);
    }
    const auto status = parse_size(status_line.substr(9, 3), 10);
    if (!status || *status < 100) fail(Fault::malformed);
    version = std::string(status_line.substr(0, 8));
    answer.status = static_cast<int>(*status);
    answer.headers.clear();
    std::string_view rest = eol < head.size() ? head.substr(eol + 2) : std::string_view();
    while (!rest.empty()) {
      const std::size_t next = std::min(rest.find("\r\n"), rest.size());
      const std::string_view field = rest.substr(0, next);
      const std::size_t colon = field.find(':');
      // The missing-colon test must precede front(), which needs a non-empty field. Refused too
      // are an empty name, a leading blank (a folded line) and a blank before the colon: in "Host
      // : x" the colon is at 5, but the trimmed name has 4 characters.
      if (colon == 0 || colon == std::string_view::npos || field.front() == ' ' ||
          field.front() == '\t' || trim(field.substr(0, colon)).size() != colon) {
        fail(Fault::malformed);
      }
      answer.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
      rest = next < rest.size() ? rest.substr(next + 2) : std::string_view();
    }
    pos_ = end + 4;
    // No request of ours has an Upgrade, so switching protocols answers none.
    if (answer.status == 101) fail(Fault::malformed);
    if (answer.status >= 200) break;
  }

  Body& b = body_;
  b.error = answer.status >= 300;
  b.cap = b.error ? limits.max_error_body : limits.max_body;
  // Any other version, HTTP/1.0 included, gives up reuse even if its Connection field asks to keep
  // alive.
  b.keep_alive = version == "HTTP/1.1";
  if (const std::string* c = find_header(answer.headers, "Connection")) {
    for (const auto token : tokens(*c)) b.keep_alive = b.keep_alive && !iequals(token, "close");
  }
  const std::string* te = find_header(answer.headers, "Transfer-Encoding");
  const std::string* cl = find_header(answer.headers, "Content-Length");
  // The order decides: 204 and 304 have no body whatever their fields declare, and
  // Transfer-Encoding outranks Content-Length. A wrong choice would leave body bytes to be read as
  // the next answer.
  if (answer.status == 204 || answer.status == 304) {
    b.framing = Body::Framing::none;
  } else if (te != nullptr) {
    const auto codings = tokens(*te);
    if (codings.empty() || !iequals(codings.back(), "chunked")) fail(Fault::malformed);
    b.framing = Body::Framing::chunked;
  } else if (cl != nullptr) {
    const auto length = parse_size(*cl, 10);
    if (!length) fail(Fault::malformed);
    // A success too long fails before its body is read; a longer error body is accepted and cut by
    // take().
    if (!b.error && *length > b.cap) fail(Fault::too_large);
    b.framing = Body::Framing::length;
    b.left = *length;
  } else {
    b.framing = Body::Framing::to_close;
    b.keep_alive = false;
  }
  b.done = false;
  return answer;
}

std::string_view Link::take() {
  Body& b = body_;
  if (pos_ == buf_.size()) more();
  const std::size_t part = std::min(b.left, buf_.size() - pos_);
  const std::size_t room = b.cap - b.kept;
  if (part > room && !b.error) fail(Fault::too_large);
  const std::string_view piece(buf_.data() + pos_, std::min(part, room));
  // Moves past all of part, even bytes not handed out, to stay in step with the framing. For an
  // error body with cap 10, kept 8, left 50 and 5 bytes buffered, the piece has 2 bytes, pos_
  // moves by 5, left becomes 45 and the body ends at its cap.
  pos_ += part;
  b.left -= part;
  b.kept += piece.size();
  if (b.kept == b.cap && b.left > 0) {
    b.whole = false;  // an error body past the cap: the rest is never read
    b.done = true;
  }
  return piece;
}

std::string_view Link::step() {
  Body& b = body_;
  // Breaking out of the switch ends the body. An empty view returned with done still false means
  // that only framing was consumed, and next_piece() goes round again.
  switch (b.framing) {
    case Body::Framing::none:
      break;
    case Body::Framing::length:
      if (b.left > 0) return take();
      break;
    case Body::Framing::chunked: {
      if (b.left > 0) return take();
      // The CRLF behind a chunk's data is read here, at the next step, so the data is handed out
      // without waiting for it. Anything before that CRLF means the chunk was longer than its
      // stated size.
      if (b.chunk_open && !line(2).empty()) fail(Fault::malformed);
      const std::string_view size_line = line(MAX_LINE);
      // Drops a chunk extension: "1a;name=x" becomes "1a", which is 26 bytes.
      const auto size = parse_size(trim(size_line.substr(0, size_line.find(';'))), 16);
      if (!size) fail(Fault::malformed);
      if (*size > 0) {
        if (!b.error && b.kept + *size > b.cap) fail(Fault::too_large);
        b.left = *size;
        b.chunk_open = true;
        return {};
      }
      // Reads through the blank line that closes the trailers, which leaves pos_ at the end of the
      // answer, as reuse requires.
      while (!line(MAX_LINE).empty()) {
        // trailers are read and dropped
      }
      break;
    }
    case Body::Framing::to_close: {
      // The end of the stream completes this body, so fill() is called directly; more() would turn
      // it into a fault.
      if (pos_ == buf_.size() && !fill(b.by)) break;
      const std::size_t part = buf_.size() - pos_;
      const std::size_t room = b.cap - b.kept;
      if (part > room) {
        if (!b.error) fail(Fault::too_large);
        b.done = true;  // an error body at its cap: the rest is never read
        b.kept = b.cap;
        return {buf_.data() + pos_, room};
      }
      const std::string_view piece(buf_.data() + pos_, part);
      pos_ = buf_.size();
      b.kept += part;
      return piece;
    }
  }
  b.done = true;
  return {};
}

std::string_view Link::next_piece() {
  for (;;) {
    if (body_.done) return {};
    const std::string_view piece = step();
    if (!piece.empty()) return piece;
  }
}

std::string Link::rest_of_body() {
  std::string body;
  // Bounded by the cap, so the length an error answer declares cannot force a large allocation.
  if (body_.framing == Body::Framing::length) body.reserve(std::min(body_.left, body_.cap));
  for (std::string_view piece; !(piece = next_piece()).empty();) body.append(piece);
  return body;
}

bool Link::reusable() const {
  // Unread bytes after a finished body belong to no request, so they bar reuse as well.
  return body_.done && body_.keep_alive && body_.whole && pos_ == buf_.size();
}

}  // namespace tessel::engine::detail
