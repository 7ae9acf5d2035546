// serve() over real pipes and socketpairs: framing on the wire, the line
// limit, end of input and a peer that stops reading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "mcp_harness.hpp"

namespace tessel::mcp {
namespace {

using testing::Event;
using testing::exit_mark;
using testing::request;
using testing::text_result_line;

const std::string PING_ANSWER = R"({"jsonrpc": "2.0", "id": 1, "result": {}})";

// What the server's descriptors are, and how the test ends its input.
enum class Channels {
  pipes,
  sockets,      // socketpairs, as a Node host gives its child
  half_closed,  // socketpairs whose input the test shuts down for writing
};
struct ChannelKind {
  std::string_view name;
  Channels channels;
};
const ChannelKind CHANNELS[] = {
    {"pipes", Channels::pipes},
    {"socketpairs", Channels::sockets},
    {"socketpairs, input shut down", Channels::half_closed},
};

// A server on a thread, wired to the test through two pipes or socketpairs:
// [0] is the reading end, [1] the writing end.
class Wire {
 public:
  explicit Wire(const Server& server, ServeOptions options = {},
                Channels channels = Channels::pipes)
      : channels_(channels) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    const auto open = [&](int fds[2]) {
      return channels == Channels::pipes ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    };
    if (open(in) != 0 || open(out) != 0) throw std::runtime_error("pipe");
    to_server_ = in[1];
    from_server_ = out[0];
    server_out_ = out[1];
    done_ = std::async(std::launch::async, [&server, options, fd = in[0], out_fd = out[1]] {
      const std::size_t abandoned = serve(server, fd, out_fd, options);
      ::close(fd);
      return abandoned;
    });
  }
  ~Wire() {
    close_input();
    close_input();
    if (done_.valid()) done_.wait();
    ::close(from_server_);
    ::close(server_out_);
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_server_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line the server wrote, without its line feed.
  std::string read_line() {
    for (;;) {
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(from_server_, buf, sizeof buf);
      if (n <= 0) return "<closed>";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (to_server_ < 0) return;
    if (channels_ == Channels::half_closed && !shut_down_) {
      shut_down_ = true;
      ::shutdown(to_server_, SHUT_WR);
      return;
    }
    ::close(std::exchange(to_server_, -1));
  }
  void close_output_reader() { ::close(std::exchange(from_server_, -1)); }
  // Waits for serve() to return; what it returned.
  std::size_t finished() {
    if (done_.wait_for(testing::DEADLINE) != std::future_status::ready) {
      ADD_FAILURE() << "serve() did not return";
      std::abort();  // its thread still uses the pipes
    }
    return done_.get();
  }
  // After finished(): what is left unread of the output.
  std::string rest() {
    ::close(std::exchange(server_out_, -1));
    std::string all = pending_;
    char buf[4096];
    for (ssize_t n; (n = ::read(from_server_, buf, sizeof buf)) > 0;)
      all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

 private:
  Channels channels_;
  bool shut_down_ = false;
  int to_server_ = -1, from_server_ = -1, server_out_ = -1;
  std::string pending_;
  std::future<std::size_t> done_;
};

// Its tool "echo" answers its text, or `size` bytes of "x" when given a size,
// once `release` is set or its run is stopped.
Server echo_server(std::shared_ptr<Event> started = nullptr,
                   std::shared_ptr<Event> release = nullptr) {
  Server server("wire");
  server.call_tool(
      [=](const std::string&, const std::optional<Json>& args) -> CallStart {
        return [=](std::stop_token stop) -> CallReply {
          std::stop_callback on_stop(stop, [=] {
            if (release) release->set();
          });
          if (started) started->set();
          if (release) release->wait();
          std::string text = args->contains("size")
                                 ? std::string(args->at("size").get<std::size_t>(), 'x')
                                 : args->at("text").get<std::string>();
          return std::vector<TextContent>{{.text = std::move(text)}};
        };
      },
      2);
  return server;
}

TEST(Serve, FramesMessagesAsTheyArrive) {
  const Server server = echo_server();
  struct Case {
    std::string_view name;
    std::vector<std::string> writes;
    std::vector<std::string> answers;
  };
  const std::string ping = request(1, "ping");
  const Case cases[] = {
      {"one message", {ping + "\n"}, {PING_ANSWER}},
      {"CRLF ending", {ping + "\r\n"}, {PING_ANSWER}},
      {"two in one write",
       {ping + "\n" + request(2, "ping") + "\n"},
       {PING_ANSWER, R"({"jsonrpc": "2.0", "id": 2, "result": {}})"}},
      {"split across writes", {ping.substr(0, 5), ping.substr(5) + "\n"}, {PING_ANSWER}},
      {"blank lines skipped", {"\n\r\n  \n" + ping + "\n"}, {PING_ANSWER}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(server);
    for (const auto& w : c.writes) wire.write(w);
    for (const auto& a : c.answers) EXPECT_EQ(wire.read_line(), a);
    wire.close_input();
    EXPECT_EQ(wire.finished(), 0u);
    EXPECT_EQ(wire.rest(), "");
  }
}

TEST(Serve, AnswersTheLastLineWithoutLineFeedAtEndOfInput) {
  const Server server = echo_server();
  Wire wire(server);
  wire.write(request(1, "ping"));
  wire.close_input();
  EXPECT_EQ(wire.finished(), 0u);
  EXPECT_EQ(wire.rest(), PING_ANSWER + "\n");
}

TEST(Serve, RefusesAnOverlongLineAndGoesOn) {
  const Server server = echo_server();
  Wire wire(server, {.max_line = 64});
  wire.write(std::string(100, 'x') + "\n" + request(1, "ping") + "\n");
  EXPECT_EQ(wire.read_line(), R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": )"
                              R"("Invalid Request: message longer than 64 bytes"}})");
  EXPECT_EQ(wire.read_line(), PING_ANSWER);
}

TEST(Serve, WritesAsciiOnly) {
  const Server server = echo_server();
  Wire wire(server);
  wire.write(testing::call(1, "echo", {{"text", "é — 😀"}}) + "\n");
  const std::string line = wire.read_line();
  EXPECT_EQ(line, R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", )"
                  R"("text": "\u00e9 \u2014 \ud83d\ude00"}], "isError": false}})");
  EXPECT_EQ(line, text_result_line(1, "é — 😀"));
}

TEST(Serve, LetsARunningCallFinishAfterEndOfInput) {
  auto started = std::make_shared<Event>(), release = std::make_shared<Event>();
  const Server server = echo_server(started, release);
  Wire wire(server, {.grace = testing::DEADLINE});
  wire.write(testing::call(1, "echo", {{"text", "late"}}) + "\n");
  ASSERT_TRUE(started->wait());
  wire.close_input();
  release->set();
  EXPECT_EQ(wire.finished(), 0u);
  EXPECT_EQ(wire.rest(), text_result_line(1, "late") + "\n");
}

TEST(Serve, AbandonsACallPastTheGrace) {
  auto started = std::make_shared<Event>(), release = std::make_shared<Event>();
  const Server server = echo_server(started, release);
  Wire wire(server, {.grace = std::chrono::milliseconds(0)});
  wire.write(testing::call(1, "echo", {{"text", "late"}}) + "\n");
  ASSERT_TRUE(started->wait());
  wire.close_input();
  EXPECT_EQ(wire.finished(), 1u);
  EXPECT_EQ(wire.rest(), "");
}

TEST(Serve, EndOfInputStopsTheRunningCallsAndJoinsThemAndWritesNothingAfter) {
  // One slot: "run" runs until it is stopped, then answers; "next" waits for the slot.
  struct Shared {
    Event started;
    std::atomic<bool> saw_stop{false}, returned{false}, thread_ended{false}, next_ran{false};
  };
  auto s = std::make_shared<Shared>();
  Server server("end");
  server.call_tool([s](const std::string& name, const std::optional<Json>&) -> CallStart {
    return [s, name](std::stop_token stop) -> CallReply {
      if (name == "next") {
        s->next_ran = true;
        return std::vector<TextContent>{{.text = "next"}};
      }
      exit_mark.ended = &s->thread_ended;
      Event stopped;
      std::stop_callback on_stop(stop, [&] { stopped.set(); });
      s->started.set();
      s->saw_stop = stopped.wait();
      s->returned = true;
      return std::vector<TextContent>{{.text = "after the stop"}};
    };
  });
  Wire wire(server, {.grace = std::chrono::milliseconds(0)});
  wire.write(testing::call(1, "run") + "\n" + testing::call(2, "next") + "\n");
  ASSERT_TRUE(s->started.wait());
  wire.close_input();
  EXPECT_EQ(wire.finished(), 2u);
  // serve() returned only once the run had seen its stop, ended and its
  // thread was joined.
  EXPECT_TRUE(s->saw_stop);
  EXPECT_TRUE(s->returned);
  EXPECT_TRUE(s->thread_ended);
  EXPECT_FALSE(s->next_ran);
  EXPECT_EQ(wire.rest(), "");
}

TEST(Serve, ARunThatDoesNotHeedItsStopIsReportedBeforeItIsWaitedFor) {
  auto started = std::make_shared<Event>(), release = std::make_shared<Event>();
  Server server("stuck");
  server.call_tool([=](const std::string&, const std::optional<Json>&) -> CallStart {
    return [=](std::stop_token) -> CallReply {
      started->set();
      release->wait();
      return std::vector<TextContent>{{.text = "late"}};
    };
  });
  std::atomic<std::size_t> stuck{0};
  Wire wire(server, {.grace = std::chrono::milliseconds(0), .on_stuck = [&](std::size_t n) {
                       stuck = n;
                       release->set();
                     }});
  wire.write(testing::call(1, "hang") + "\n");
  ASSERT_TRUE(started->wait());
  wire.close_input();
  EXPECT_EQ(wire.finished(), 1u);
  EXPECT_EQ(stuck, 1u);
  EXPECT_EQ(wire.rest(), "");
}

TEST(Serve, EndOfInputEndsServingWhileAnAnswerIsStuckInAFullOutput) {
  const Server server = echo_server();
  for (const ChannelKind& kind : CHANNELS) {
    SCOPED_TRACE(kind.name);
    Wire wire(server, {.grace = std::chrono::milliseconds(50)}, kind.channels);
    // Far more than the output holds, and nobody reads it.
    wire.write(testing::call(1, "echo", {{"size", 8 << 20}}) + "\n");
    wire.write(request(2, "ping") + "\n");
    wire.close_input();
    // Abandoned at the end of the grace, unless the stuck write gave up first.
    EXPECT_LE(wire.finished(), 1u);
    wire.close_output_reader();  // the stuck write fails now and its thread ends
  }
}

TEST(Serve, EndOfInputEndsServingWhileTheReaderIsStuckWritingAnAnswer) {
  const Server server = echo_server();
  for (const ChannelKind& kind : CHANNELS) {
    SCOPED_TRACE(kind.name);
    Wire wire(server, {.grace = std::chrono::milliseconds(50)}, kind.channels);
    // Answered on the reader's own thread: more than the output holds, and
    // nobody reads it (but little enough input for the server to take it all).
    std::string pings;
    for (int id = 0; id < 2200; ++id) pings += request(id, "ping") + "\n";
    wire.write(pings);
    wire.close_input();
    EXPECT_EQ(wire.finished(), 0u);
  }
}

TEST(Serve, EndsWhenThePeerStopsReading) {
  const Server server = echo_server();
  for (const ChannelKind& kind : CHANNELS) {
    SCOPED_TRACE(kind.name);
    Wire wire(server, {}, kind.channels);
    wire.close_output_reader();
    wire.write(request(1, "ping") + "\n");
    EXPECT_EQ(wire.finished(), 0u);
  }
}

TEST(Serve, AnAnswerThatCannotBeWrittenEndsTheReadWhileTheInputStaysOpen) {
  // The answer is written on a worker, while the reader waits for input.
  const Server server = echo_server();
  Wire wire(server);
  wire.close_output_reader();
  wire.write(testing::call(1, "echo", {{"text", "lost"}}) + "\n");
  EXPECT_EQ(wire.finished(), 0u);
}

}  // namespace
}  // namespace tessel::mcp
