// Round trips through the real tessel-mcp binary over its stdio, with the engine
// faked in process on loopback: tools/list, a compact family call, and the time
// from process start to the initialize answer. Each reports p50 and p99 in
// microseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "latency.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string INITIALIZE =
    R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": )"
    R"("2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})";
const std::string INITIALIZED = R"({"jsonrpc": "2.0", "method": "notifications/initialized"})";
const std::string LIST = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})";
const std::string CALL =
    R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": )"
    R"("tessel_page_read", "arguments": {"op": "get", "page_id": "p1"}}})";

// The engine routes tessel-mcp calls, answered at once with small fixed bodies.
class FakeEngine {
 public:
  FakeEngine() {
    server_.Get("/v1/whoami", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"role": "editor", "scopes": ["read"], "features": []})",
                      "application/json");
    });
    server_.Get(R"(/v1/canvases/[^/]+/pages)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"pages": [], "has_more": false})", "application/json");
    });
    server_.Post(R"(/v1/tools/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"page_id": "p1", "title": "Page", "blocks": [], "next_call": )"
                      R"({"tool": ")" +
                          std::string(req.matches[1]) + R"(", "arguments": {"page_id": "p1"}}})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections queue until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeEngine() {
    server_.stop();
    thread_.join();
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One tessel-mcp process with its stdin and stdout as pipes; stderr goes to /dev/null.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    args.insert(args.begin(), TESSEL_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, TESSEL_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    close(to_);
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) kill(pid_, SIGKILL);
    close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line) {
    const std::string msg = line + "\n";
    for (std::size_t done = 0; done < msg.size();) {
      const ssize_t n = write(to_, msg.data() + done, msg.size() - done);
      if (n <= 0) throw std::runtime_error("write to tessel-mcp failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line that answers request `id` (other lines are skipped).
  std::string answer(int id) {
    const std::string tag = "\"id\": " + std::to_string(id) + ",";
    for (;;) {
      const std::string line = next_line();
      if (line.find(tag) != std::string::npos) return line;
    }
  }

  // initialize, its answer, then notifications/initialized.
  void handshake() {
    send(INITIALIZE);
    answer(0);
    send(INITIALIZED);
  }

 private:
  std::string next_line() {
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("tessel-mcp closed its output");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

using tessel::bench::report;

// Times each call of `body`; what it returns lives until the timing is taken, so
// a process it returns is ended outside the timed part.
template <typename Body>
void timed(benchmark::State& state, Body body) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto kept = body();
    const std::chrono::duration<double> took = Clock::now() - start;
    benchmark::DoNotOptimize(kept);
    state.SetIterationTime(took.count());
    us.push_back(took.count() * 1e6);
  }
  report(state, us);
}

void round_trips(benchmark::State& state, const std::vector<std::string>& args,
                 const std::string& request) {
  FakeEngine engine;
  std::vector<std::string> all = {"--engine-url", engine.url()};
  all.insert(all.end(), args.begin(), args.end());
  Child child(all);
  child.handshake();
  timed(state, [&] {
    child.send(request);
    return child.answer(1);
  });
}

void BM_ToolsList(benchmark::State& state) { round_trips(state, {}, LIST); }
BENCHMARK(BM_ToolsList)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CompactCall(benchmark::State& state) { round_trips(state, {"--profile", "compact"}, CALL); }
BENCHMARK(BM_CompactCall)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Process start (probe and docs scan against the fake engine included) to the
// initialize answer; the process is ended outside the timed part.
void BM_StartToInitialize(benchmark::State& state) {
  FakeEngine engine;
  timed(state, [&] {
    auto child = std::make_unique<Child>(std::vector<std::string>{"--engine-url", engine.url()});
    child->send(INITIALIZE);
    child->answer(0);
    return child;
  });
}
BENCHMARK(BM_StartToInitialize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
