// Writing to a descriptor the process was given (a pipe, a socket, a terminal
// or a file) without ever blocking in the write: what does not fit now is left
// to the caller, who may wait until the descriptor takes bytes again, up to a
// deadline. The protocol's answer writer and the log's stderr sink both write
// through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tessel::core {

class FdWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `fd`, which stays the caller's and must outlive the writer: a
  // socket with send() and MSG_DONTWAIT | MSG_NOSIGNAL; a pipe or a character
  // device (a terminal) through a non-blocking description of its own, opened
  // again by its /proc path, since the caller's may be shared with the host
  // and its flags are left alone; a regular file as it is, as a file never
  // waits for a reader. A pipe or device that cannot be opened again is
  // written as it is (a pipe whose reader has gone fails at once).
  explicit FdWriter(int fd);
  ~FdWriter();
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Writes what fits now of `pieces`, in order, and drops what it wrote from
  // their front: a piece written whole leaves the span, one written in part is
  // cut. Returns the bytes written, 0 when nothing fits now; none when the
  // descriptor failed (errno tells why). Never raises SIGPIPE on a socket.
  std::optional<std::size_t> try_write(std::span<std::string_view>& pieces) const;

  // Why wait_writable returned.
  enum class Wait {
    writable,  // the descriptor takes bytes, or has an error the next write reports
    deadline,  // `deadline` passed first
    hung_up,   // `watch` hung up first (its peer closed it or shut it down for writing)
    failed,    // poll failed
  };
  // Waits until the descriptor takes bytes again: until `deadline` when one
  // is given (it polls once even when the deadline has passed), and only while
  // `watch` (-1: none) has not hung up: a hang-up is told first. A terminal
  // near full may be told writable and then take nothing.
  Wait wait_writable(std::optional<Clock::time_point> deadline, int watch = -1) const;

  // The descriptor written and polled: the caller's, or one of the writer's own.
  int fd() const noexcept { return fd_; }
  // False when writes may block: a pipe or device that could not be opened again.
  bool nonblocking() const noexcept { return kind_ != Kind::plain_blocking; }

 private:
  enum class Kind { socket, own, plain, plain_blocking };
  int fd_;
  Kind kind_;
};

}  // namespace tessel::core
