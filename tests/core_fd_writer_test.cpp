// The non-blocking descriptor writer over pipes, sockets, terminals and files,
// and the log's sink on it: a reader that stops never blocks a write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd_writer.hpp"
#include "core/log.hpp"

namespace tessel::core {
namespace {

using Wait = FdWriter::Wait;
using namespace std::chrono_literals;

constexpr auto DEADLINE = std::chrono::seconds(20);
// A wait the test expects to run out: short, and honoured however busy the machine is.
constexpr auto SHORT_WAIT = 20ms;

// Runs `body` on a thread of its own, under the trace `where`: a write that
// blocks would hang the test, so one that has not finished within the
// deadline ends the process.
template <class F>
void bounded(const std::string& where, F body) {
  auto done = std::async(std::launch::async, [&] {
    SCOPED_TRACE(where);
    body();
  });
  if (done.wait_for(DEADLINE) != std::future_status::ready) {
    ADD_FAILURE() << "a write blocked";
    std::abort();
  }
  done.get();
}

// One channel: the writer's end and the reader's end, closed with it.
struct Channel {
  int write = -1, read = -1;
  Channel() = default;
  Channel(int w, int r) : write(w), read(r) {}
  Channel(Channel&& o) noexcept
      : write(std::exchange(o.write, -1)), read(std::exchange(o.read, -1)) {}
  ~Channel() {
    close_write();
    close_read();
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
};

Channel make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  return {fds[1], fds[0]};
}

Channel make_socketpair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {fds[0], fds[1]};
}

// A terminal in raw mode, so the bytes arrive as written.
Channel make_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw std::runtime_error("posix_openpt");
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (terminal < 0) throw std::runtime_error("open pts");
  termios t{};
  ::tcgetattr(terminal, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(terminal, TCSANOW, &t);
  return {terminal, master};
}

struct Kind {
  std::string_view name;
  Channel (*make)();
  // A terminal near full may take a few bytes more later, or none while poll
  // says it has room: the kernel frees and counts its room in chunks.
  bool exact_room;
};
const Kind KINDS[] = {
    {"pipe", make_pipe, true},
    {"socketpair", make_socketpair, true},
    {"terminal", make_terminal, false},
};

// Writes until the channel takes nothing more: the bytes written.
std::size_t fill(const FdWriter& out) {
  const std::string chunk(std::size_t{64} << 10, 'f');
  std::size_t total = 0;
  for (;;) {
    std::string_view piece = chunk;
    std::span<std::string_view> left(&piece, 1);
    const std::optional<std::size_t> n = out.try_write(left);
    if (!n) throw std::runtime_error("write failed");
    if (*n == 0) return total;
    total += *n;
    if (total > (std::size_t{256} << 20)) throw std::runtime_error("never full");
  }
}

// Reads what the channel holds now, waiting for nothing.
std::string drain(int fd) {
  std::string all;
  char buf[1 << 16];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// Reads exactly `size` bytes, waiting for them.
std::string read_exactly(int fd, std::size_t size) {
  std::string all(size, '\0');
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(fd, all.data() + got, size - got);
    if (n <= 0) throw std::runtime_error("read");
    got += static_cast<std::size_t>(n);
  }
  return all;
}

TEST(FdWriter, AFullChannelTakesNothingAndTheWaitRunsOut) {
  for (const Kind& kind : KINDS) {
    Channel ch = kind.make();
    const int flags = ::fcntl(ch.write, F_GETFL);
    bounded(std::string(kind.name), [&] {
      const FdWriter out(ch.write);
      EXPECT_TRUE(out.nonblocking());
      EXPECT_GT(fill(out), 0u);
      if (!kind.exact_room) return;
      std::string_view pieces[] = {"x", "y"};
      std::span<std::string_view> left(pieces);
      EXPECT_EQ(out.try_write(left), std::optional<std::size_t>(0));
      EXPECT_EQ(left.size(), 2u);
      EXPECT_EQ(out.wait_writable(FdWriter::Clock::now() + SHORT_WAIT), Wait::deadline);
    });
    // The caller's description, which the host may share, keeps its flags.
    EXPECT_EQ(::fcntl(ch.write, F_GETFL), flags) << kind.name;
  }
}

TEST(FdWriter, WritesOnInOrderOnceTheReaderDrains) {
  for (const Kind& kind : KINDS) {
    Channel ch = kind.make();
    const std::string big(std::size_t{300} << 10, 'b');
    const std::string expected = "head:" + big + "\n";
    bounded(std::string(kind.name), [&] {
      const FdWriter out(ch.write);
      const std::size_t filled = fill(out);
      auto reader = std::async(std::launch::async,
                               [&] { return read_exactly(ch.read, filled + expected.size()); });
      std::string_view pieces[] = {"head:", big, "\n"};
      std::span<std::string_view> left(pieces);
      while (!left.empty()) {
        const std::optional<std::size_t> n = out.try_write(left);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) {
          ASSERT_EQ(out.wait_writable(std::nullopt), Wait::writable);
        }
      }
      const std::string got = reader.get();
      EXPECT_EQ(got.substr(0, filled), std::string(filled, 'f'));
      EXPECT_TRUE(got.substr(filled) == expected);
    });
  }
}

// The wait of a write stuck behind a reader that stopped, watching the input.
TEST(FdWriter, AWaitEndsWhenTheWatchedInputHangsUp) {
  struct Case {
    std::string_view name;
    Channel (*make)();
    void (*act)(Channel& input);
    Wait ends;
  };
  const Case cases[] = {
      {"pipe whose writer closed", make_pipe, [](Channel& in) { in.close_write(); }, Wait::hung_up},
      {"socket whose peer closed", make_socketpair, [](Channel& in) { in.close_write(); },
       Wait::hung_up},
      {"socket whose peer shut down its writing", make_socketpair,
       [](Channel& in) { ::shutdown(in.write, SHUT_WR); }, Wait::hung_up},
      {"socket with a line to read is no hang-up", make_socketpair,
       [](Channel& in) { ASSERT_EQ(::write(in.write, "x\n", 2), 2); }, Wait::deadline},
  };
  for (const Case& c : cases) {
    Channel output = make_pipe();
    // The watched descriptor is the reading end, as our input is.
    Channel input = c.make();
    bounded(std::string(c.name), [&] {
      const FdWriter out(output.write);
      fill(out);
      c.act(input);
      EXPECT_EQ(out.wait_writable(FdWriter::Clock::now() + SHORT_WAIT * 10, input.read), c.ends);
    });
  }
}

TEST(FdWriter, AReaderThatHasGoneFailsTheWriteWithoutASignal) {
  struct Case {
    std::string_view name;
    Channel (*make)();
    // A pipe raises SIGPIPE, which the process ignores from its start; a
    // socket is written so that it raises none.
    void (*pipe_signal)(int);
  };
  const Case cases[] = {
      {"pipe", make_pipe, SIG_IGN},
      {"socketpair", make_socketpair, SIG_DFL},
  };
  for (const Case& c : cases) {
    const auto before = std::signal(SIGPIPE, c.pipe_signal);
    Channel ch = c.make();
    ch.close_read();
    bounded(std::string(c.name), [&] {
      const FdWriter out(ch.write);
      std::string_view piece = "lost";
      std::span<std::string_view> left(&piece, 1);
      errno = 0;
      EXPECT_EQ(out.try_write(left), std::nullopt);
      EXPECT_EQ(errno, EPIPE);
      EXPECT_EQ(out.wait_writable(std::nullopt), Wait::writable);  // the error is the write's
    });
    std::signal(SIGPIPE, before);
  }
}

TEST(FdWriter, ARegularFileIsWrittenAsItIsOpened) {
  char path[] = "/tmp/fd_writer_XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::write(made, "a", 1), 1);
  ::close(made);
  const int fd = ::open(path, O_RDWR | O_APPEND);
  ::unlink(path);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 0, SEEK_SET);  // an appending descriptor writes at the end all the same
  {
    const FdWriter out(fd);
    EXPECT_EQ(out.fd(), fd);
    std::string_view pieces[] = {"b", "c"};
    std::span<std::string_view> left(pieces);
    EXPECT_EQ(out.try_write(left), std::optional<std::size_t>(2));
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(out.wait_writable(FdWriter::Clock::now()), Wait::writable);
  }
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "abc");
  ::close(fd);
}

// A logger of its own over the sink, writing the message alone.
std::shared_ptr<spdlog::logger> sink_logger(int fd) {
  auto log = std::make_shared<spdlog::logger>("sink_test", detail::descriptor_sink(fd));
  log->set_pattern("%v");
  return log;
}

TEST(DescriptorSink, DropsWhatAFullChannelCannotTakeAndSaysHowManyWhenItDrains) {
  struct Case {
    std::string_view name;
    int dropped;
    std::string notice;
  };
  const Case cases[] = {
      {"none dropped", 0, ""},
      {"one", 1, "tessel-mcp: 1 log line dropped: stderr was full\n"},
      {"several", 12, "tessel-mcp: 12 log lines dropped: stderr was full\n"},
  };
  for (const Case& c : cases) {
    for (const Kind& kind : KINDS) {
      if (!kind.exact_room) continue;
      Channel ch = kind.make();
      bounded(std::string(c.name) + ", " + std::string(kind.name), [&] {
        const auto log = sink_logger(ch.write);
        if (c.dropped > 0) fill(FdWriter(ch.write));
        for (int i = 0; i < c.dropped; ++i) log->warn("dropped {}", i);
        drain(ch.read);
        log->warn("after");
        log->warn("and on");
        EXPECT_EQ(drain(ch.read), c.notice + "after\nand on\n");
      });
    }
  }
}

TEST(DescriptorSink, FinishesALineTakenInPartBeforeAnyOther) {
  Channel ch = make_pipe();
  bounded("pipe", [&] {
    const auto log = sink_logger(ch.write);
    const std::size_t filled = fill(FdWriter(ch.write));
    // Room for one page now, less than the line.
    std::string seen = read_exactly(ch.read, 4096);
    const std::string line(10000, 'l');
    log->warn("{}", line);
    log->warn("dropped: the line before is not out yet");
    seen += drain(ch.read);
    log->warn("after");
    seen += drain(ch.read);
    ASSERT_GE(seen.size(), filled);
    EXPECT_TRUE(seen.substr(filled) ==
                line + "\ntessel-mcp: 1 log line dropped: stderr was full\nafter\n");
  });
}

TEST(DescriptorSink, FollowsTheDescriptorWhenItIsPointedElsewhere) {
  Channel first = make_pipe(), second = make_pipe();
  const int fd = ::dup(first.write);
  ASSERT_GE(fd, 0);
  const auto log = sink_logger(fd);
  log->warn("one");
  ASSERT_EQ(::dup2(second.write, fd), fd);
  log->warn("two");
  EXPECT_EQ(drain(first.read), "one\n");
  EXPECT_EQ(drain(second.read), "two\n");
  ::close(fd);
}

}  // namespace
}  // namespace tessel::core
