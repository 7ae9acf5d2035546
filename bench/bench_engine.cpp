// One small engine request through HttpClient, on a kept-alive connection and
// on a new connection per request (an engine that closes after each answer).
// Reports p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/http_client.hpp"
#include "latency.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback engine answering GET /v1/whoami with a small body; `requests_per_connection`
// 1 makes it close every connection after its answer.
class Engine {
 public:
  explicit Engine(int requests_per_connection) {
    server_.set_keep_alive_max_count(static_cast<size_t>(requests_per_connection));
    server_.Get("/v1/whoami", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"role": "editor", "scopes": ["read", "write"], "features": []})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Engine() {
    server_.stop();
    thread_.join();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void run(benchmark::State& state, int requests_per_connection) {
  Engine engine(requests_per_connection);
  tessel::engine::HttpClient client(engine.url(), "tsk_bench");
  client.whoami();  // warm up
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(client.whoami());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  tessel::bench::report(state, us);
}

void BM_SmallRequestKeptAlive(benchmark::State& state) { run(state, 1000000); }
void BM_SmallRequestNewConnection(benchmark::State& state) { run(state, 1); }

BENCHMARK(BM_SmallRequestKeptAlive)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SmallRequestNewConnection)->Iterations(3000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
