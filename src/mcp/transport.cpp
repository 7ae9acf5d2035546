// The stdio transport: the read loop over a descriptor and the line writer.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "mcp/session.hpp"

namespace tessel::mcp {
namespace {

// Writes the whole piece, and a line feed after it when the line ends, without
// copying the piece; false when the descriptor fails.
bool write_piece(int fd, std::string_view piece, bool line_ends) {
  char lf = '\n';
  iovec parts[2] = {{const_cast<char*>(piece.data()), piece.size()}, {&lf, 1}};
  iovec* next = parts;
  int count = line_ends ? 2 : 1;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

}  // namespace

std::size_t serve(const Server& server, int in_fd, int out_fd, ServeOptions options) {
  Session session(
      server,
      [out_fd](std::string_view piece, bool line_ends) {
        return write_piece(out_fd, piece, line_ends);
      },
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
