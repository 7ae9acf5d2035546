// The engine client's answer reader on arbitrary bytes: every input ends in an
// answer or a WireError, within the caps, never in a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/wire.hpp"

using tessel::engine::detail::Clock;
using tessel::engine::detail::Connection;
using tessel::engine::detail::WireError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // fits the socket buffer, so one write suffices
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  Connection conn = Connection::adopt(fds[0]);
  try {
    const auto answer = conn.receive({Clock::now() + std::chrono::seconds(5), 4096, 512});
    if (answer.status >= 400 ? answer.body.size() > 512 : answer.body.size() > 4096)
      __builtin_trap();
  } catch (const WireError&) {
  }
  ::close(fds[1]);
  return 0;
}
