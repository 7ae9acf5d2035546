// Round trips through the MCP layer over real pipes (ping, tools/list of 39
// tools, a trivial tools/call), against a bare pipe ping-pong of the same
// message sizes. Each benchmark reports p50 and p99 in microseconds;
// PingVsBarePipe alternates both in one run and reports their ratio.
// SubmitCancel/N times one more tools/call and its cancellation with N calls
// already waiting for the one slot.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "latency.hpp"
#include "mcp/calls.hpp"
#include "mcp/mcp.hpp"
#include "mcp/session.hpp"

using namespace tessel;

namespace {

const std::string PING = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
const std::string PING_ANSWER = R"({"jsonrpc": "2.0", "id": 1, "result": {}})";
const std::string LIST = R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})";
const std::string CALL =
    R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "tool_0", )"
    R"("arguments": {"page_id": "p1"}}})";

mcp::Server make_server() {
  mcp::Server server("bench", {.instructions = "Bench.", .version = "1"});
  std::vector<mcp::Tool> tools;
  for (int i = 0; i < 39; ++i) {
    tools.push_back({.name = "tool_" + std::to_string(i),
                     .title = "Tool " + std::to_string(i),
                     .description = std::string(400, 'd'),
                     .inputSchema = {{"type", "object"},
                                     {"properties",
                                      {{"page_id", {{"type", "string"}, {"description", "Page."}}},
                                       {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
                                     {"required", {"page_id"}}},
                     .annotations = mcp::ToolAnnotations{.title = "Tool", .readOnlyHint = true}});
  }
  server.list_tools(tools);
  server.call_tool([](const std::string&, const std::optional<Json>&) -> mcp::CallStart {
    return std::vector<mcp::TextContent>{{.text = R"({"ok": true})"}};
  });
  return server;
}

// A peer on a thread behind two pipes; round_trip writes one line and reads one.
class Peer {
 public:
  template <class Serve>
  explicit Peer(Serve serve) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    to_ = in[1];
    from_ = out[0];
    thread_ = std::thread([serve, fd = in[0], out_fd = out[1]] {
      serve(fd, out_fd);
      ::close(fd);
      ::close(out_fd);
    });
  }
  ~Peer() {
    ::close(to_);
    thread_.join();
    ::close(from_);
  }
  double round_trip(const std::string& line) {
    const auto start = std::chrono::steady_clock::now();
    const std::string msg = line + "\n";
    if (::write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) std::abort();
    for (;;) {
      const ssize_t n = ::read(from_, buf_, sizeof buf_);
      if (n <= 0) std::abort();
      if (buf_[n - 1] == '\n') break;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  }

 private:
  int to_, from_;
  char buf_[1 << 16];
  std::thread thread_;
};

// Reads lines and answers each with a fixed text, as a bare pipe ping-pong.
void bare_echo(int in_fd, int out_fd) {
  const std::string answer = PING_ANSWER + "\n";
  char buf[4096];
  for (ssize_t n; (n = ::read(in_fd, buf, sizeof buf)) > 0;)
    if (buf[n - 1] == '\n' && ::write(out_fd, answer.data(), answer.size()) < 0) return;
}

Peer mcp_peer() {
  static const mcp::Server server = make_server();
  return Peer([](int in, int out) { mcp::serve(server, in, out); });
}

using tessel::bench::percentile;
using tessel::bench::report;

void run(benchmark::State& state, Peer& peer, const std::string& line) {
  std::vector<double> us;
  for (auto _ : state) us.push_back(peer.round_trip(line));
  report(state, us);
}

void BM_BarePipe(benchmark::State& state) {
  Peer peer(bare_echo);
  run(state, peer, PING);
}
void BM_Ping(benchmark::State& state) {
  Peer peer = mcp_peer();
  run(state, peer, PING);
}
void BM_ToolsList39(benchmark::State& state) {
  Peer peer = mcp_peer();
  run(state, peer, LIST);
}
void BM_ToolsCall(benchmark::State& state) {
  Peer peer = mcp_peer();
  run(state, peer, CALL);
}

void BM_PingVsBarePipe(benchmark::State& state) {
  Peer bare(bare_echo);
  Peer mcp = mcp_peer();
  std::vector<double> bare_us, ping_us;
  for (auto _ : state) {
    bare_us.push_back(bare.round_trip(PING));
    ping_us.push_back(mcp.round_trip(PING));
  }
  report(state, bare_us, "bare_");
  report(state, ping_us, "ping_");
  state.counters["ratio_p50"] = percentile(ping_us, 0.5) / percentile(bare_us, 0.5);
  state.counters["ratio_p99"] = percentile(ping_us, 0.99) / percentile(bare_us, 0.99);
}

// A session whose one slot is held, with `waiting` calls in line behind it;
// each iteration reads one more call and its cancellation.
void BM_SubmitCancel(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  mcp::Server server("line");
  server.call_tool([&](const std::string&, const std::optional<Json>&) -> mcp::CallStart {
    return [&](std::stop_token) -> mcp::CallReply {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return std::vector<mcp::TextContent>{};
    };
  });
  // Goes, joining its worker, before the lock and condition that worker waits on.
  mcp::CallRunner calls(1, [](std::string_view, bool) { return true; }, {.max_waiting = 100'000});
  mcp::Session session(server, calls);
  const auto call = [](const Json& id) {
    return core::json_text(
        {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "t"}}}});
  };
  session.handle_line(call("hold"));
  for (std::int64_t id = 0; id < state.range(0); ++id) session.handle_line(call(id));
  const std::string probe = call("probe");
  const std::string cancel =
      R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "probe"}})";
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    session.handle_line(probe);
    session.handle_line(cancel);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  report(state, us);
  calls.close(std::chrono::milliseconds(0));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

BENCHMARK(BM_BarePipe);
BENCHMARK(BM_Ping);
BENCHMARK(BM_ToolsList39);
BENCHMARK(BM_ToolsCall);
BENCHMARK(BM_PingVsBarePipe);
BENCHMARK(BM_SubmitCancel)->Arg(1'000)->Arg(10'000)->Arg(40'000)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
