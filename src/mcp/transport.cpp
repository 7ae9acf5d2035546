// The stdio transport: the read loop over a descriptor and the line writer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd_writer.hpp"
#include "core/log.hpp"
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

}  // namespace

std::size_t serve(const Server& server, int in_fd, int out_fd, ServeOptions options) {
  // Shared with the writer: a call still writing after serve() returns keeps it.
  std::shared_ptr<const Output> out = output_for(out_fd, in_fd, options.grace);
  Session session(
      server,
      [out](std::string_view piece, bool line_ends) { return write_piece(*out, piece, line_ends); },
      options.max_waiting);
  LineReader reader(options.max_line);
  std::vector<Line> lines;
  std::string buf(std::size_t{64} << 10, '\0');
  const auto dispatch = [&](const Line& line) {
    if (line.overlong)
      session.handle_overlong(options.max_line);
    else
      session.handle_line(line.text);
  };
  while (!session.broken()) {
    const ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.clear();
    reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), lines);
    for (const Line& line : lines) dispatch(line);
  }
  if (auto last = reader.finish(); last && !session.broken()) dispatch(*last);
  return session.close(options.grace);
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
  const std::size_t abandoned = serve(server, STDIN_FILENO, wire, options);
  ::close(wire);
  if (abandoned > 0) {
    core::logger().warn("{} tool call(s) still running at end of input; stopping", abandoned);
    core::logger().flush();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tessel::mcp
