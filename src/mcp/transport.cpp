// The stdio transport: the read loop over a descriptor and the line writer.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd_writer.hpp"
#include "core/log.hpp"
#include "mcp/calls.hpp"
#include "mcp/session.hpp"

namespace tessel::mcp {
namespace {

using Clock = core::FdWriter::Clock;

// The answers' writer, and the input it serves, to give up a write on.
struct Output {
  Output(int out, int in, std::chrono::milliseconds wait) : writer(out), in_fd(in), grace(wait) {}
  core::FdWriter writer;
  int in_fd;
  std::chrono::milliseconds grace;
};

// Every kind of output is written without blocking, so a write that does not
// fit can wait in poll and watch the input meanwhile.
std::shared_ptr<Output> output_for(int out_fd, int in_fd, std::chrono::milliseconds grace) {
  return std::make_shared<Output>(out_fd, in_fd, grace);
}

// Waits until the output takes bytes again: false once the input has ended
// and the output has not taken a byte for the grace since, for a host that
// closed its end of our input and no longer reads our output.
bool wait_writable(const Output& out, std::optional<Clock::time_point>& hung_up) {
  for (;;) {
    switch (out.writer.wait_writable(hung_up, hung_up ? -1 : out.in_fd)) {
      case core::FdWriter::Wait::writable:
        return true;
      case core::FdWriter::Wait::hung_up:
        hung_up = Clock::now() + out.grace;
        break;
      case core::FdWriter::Wait::deadline:
      case core::FdWriter::Wait::failed:
        return false;
    }
  }
}

// Writes the whole piece, and a line feed after it when the line ends, without
// copying the piece; false when the descriptor fails.
bool write_piece(const Output& out, std::string_view piece, bool line_ends) {
  std::string_view parts[2] = {piece, "\n"};
  std::span<std::string_view> left(parts, line_ends ? 2 : 1);
  std::optional<Clock::time_point> hung_up;
  while (!left.empty()) {
    const std::optional<std::size_t> n = out.writer.try_write(left);
    if (!n) return false;
    if (*n > 0)
      hung_up.reset();
    else if ((hung_up && Clock::now() >= *hung_up) || !wait_writable(out, hung_up))
      return false;
  }
  return true;
}

// Wakes the read loop from another thread: readable once signalled.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  // -1 when there is none, which poll() passes over.
  int fd() const noexcept { return fd_; }
  void signal() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// The answers' writer over the transport. A write that fails fails for good,
// and wakes the read loop, which ends then.
Writer answer_writer(std::shared_ptr<const Output> out, const Wake& wake) {
  return [out = std::move(out), &wake](std::string_view piece, bool line_ends) {
    if (write_piece(*out, piece, line_ends)) return true;
    wake.signal();
    return false;
  };
}

}  // namespace

std::size_t serve(const Server& server, int in_fd, int out_fd, ServeOptions options) {
  const Wake wake;
  CallRunner calls(server.handlers().call_slots,
                   answer_writer(output_for(out_fd, in_fd, options.grace), wake), options);
  Session session(server, calls);
  LineReader reader(options.max_line);
  std::vector<Line> lines;
  std::string buf(std::size_t{64} << 10, '\0');
  const auto dispatch = [&](const Line& line) {
    if (line.overlong)
      session.handle_overlong(options.max_line);
    else
      session.handle_line(line.text);
  };
  while (!calls.writer().broken()) {
    pollfd p[2] = {{in_fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    const ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.clear();
    reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), lines);
    for (const Line& line : lines) dispatch(line);
  }
  if (auto last = reader.finish(); last && !calls.writer().broken()) dispatch(*last);
  const std::size_t abandoned = calls.close(options.grace);
  if (!calls.wait_ended(options.grace) && options.on_stuck) options.on_stuck(calls.running());
  return abandoned;  // once `calls` has joined every run
}

int run_stdio(const Server& server, ServeOptions options) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);

  const int wire = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (wire < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    core::logger().error("cannot take stdout for the protocol: errno {}", errno);
    return 1;
  }
  // The one way out that joins nothing: work that does not heed its stop (a git
  // command, until its own timeout) cannot be joined, so once runs asked to
  // stop have had their grace, the process ends without them.
  options.on_stuck = [](std::size_t running) {
    core::logger().warn("{} tool call(s) still running at end of input; stopping", running);
    core::logger().flush();
    std::_Exit(0);
  };
  serve(server, STDIN_FILENO, wire, options);
  ::close(wire);
  return 0;
}

}  // namespace tessel::mcp
