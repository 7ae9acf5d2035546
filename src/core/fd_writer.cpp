// The non-blocking descriptor writer.
#include "core/fd_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tessel::core {
namespace {

// Most pieces one call hands to the kernel; the rest go in the next call.
constexpr std::size_t MAX_PIECES = 16;

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd), kind_(Kind::plain_blocking) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // every write fails as the descriptor does
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    kind_ = Kind::plain;
  } else {
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                           O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      kind_ = Kind::own;
    }
  }
}

FdWriter::~FdWriter() {
  if (kind_ == Kind::own) ::close(fd_);
}

std::optional<std::size_t> FdWriter::try_write(std::span<std::string_view>& pieces) const {
  iovec parts[MAX_PIECES];
  const std::size_t count = std::min(pieces.size(), MAX_PIECES);
  for (std::size_t i = 0; i < count; ++i)
    parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  ssize_t n;
  do {
    if (kind_ == Kind::socket) {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = count;
      n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::writev(fd_, parts, static_cast<int>(count));
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
  auto done = static_cast<std::size_t>(n);
  const std::size_t written = done;
  while (!pieces.empty() && done >= pieces.front().size()) {
    done -= pieces.front().size();
    pieces = pieces.subspan(1);
  }
  if (!pieces.empty()) pieces.front().remove_prefix(done);
  return written;
}

FdWriter::Wait FdWriter::wait_writable(std::optional<Clock::time_point> deadline, int watch) const {
  for (;;) {
    // The watched descriptor is asked for nothing: a hang-up is always told, and
    // POLLRDHUP tells a socket whose peer shut down its writing side.
    pollfd p[2] = {{fd_, POLLOUT, 0}, {watch, POLLRDHUP, 0}};
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout =
          static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    const int r = ::poll(p, watch >= 0 ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if ((p[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) return Wait::hung_up;
    if (p[0].revents != 0) return Wait::writable;
    if (deadline && Clock::now() >= *deadline) return Wait::deadline;
  }
}

}  // namespace tessel::core
