// The engine client against loopback engines:
// - SmallRequest*: one small request on a kept-alive connection and on a new
//   connection per request (an engine that closes after each answer); p50 and
//   p99 in microseconds.
// - InFlight/N: N threads sharing one client against an engine that takes 1 ms
//   per answer, each thread pausing 1 ms between its calls as a host's turn
//   does, with the pool keeping 8 idle connections and keeping N, side by side
//   with bare HTTP (N threads, one kept connection each) in one run: calls per
//   second, the ratio to bare HTTP, and new connections per 1,000 calls.
// - DroppedKeptConnections: 300 GETs back to back against an engine that,
//   after a third of its answers, closes the connection either at once or as
//   the next request arrives (unanswered); counts the failed GETs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <random>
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

const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// Reads one request head (no body); false at the end of the stream.
bool read_head(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      buf.erase(0, end + 4);
      return true;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A loopback engine of raw sockets, a thread per connection, answering every
// request with {} after `delay`. With `drop` set, after a third of its answers
// it closes the connection, half of the time at once and half of the time when
// the next request arrives, without answering it. Counts its connections.
class RawEngine {
 public:
  explicit RawEngine(std::chrono::microseconds delay, bool drop = false)
      : delay_(delay), drop_(drop) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        ++accepted_;
        std::lock_guard lock(mu_);
        threads_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  ~RawEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  RawEngine(const RawEngine&) = delete;
  RawEngine& operator=(const RawEngine&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::size_t accepted() const { return accepted_; }

 private:
  void serve(int conn) {
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    std::minstd_rand rng(static_cast<unsigned>(conn));
    while (read_head(conn, buf)) {
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (!write_all(conn, ANSWER)) break;
      if (drop_ && rng() % 3 == 0) {
        if (rng() % 2 == 0) read_head(conn, buf);  // as the next one arrives
        break;
      }
    }
    ::close(conn);
  }

  std::chrono::microseconds delay_;
  bool drop_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Calls per second of `threads` threads making `calls` calls each with `call`,
// a pause of `think` after each.
template <class Call>
double rate(std::size_t threads, int calls, Call call,
            std::chrono::microseconds think = std::chrono::milliseconds(1)) {
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        call(t);
        std::this_thread::sleep_for(think);
      }
    });
  }
  for (auto& t : running) t.join();
  return static_cast<double>(threads) * calls /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// One kept connection per thread, written and read with plain syscalls.
double bare_rate(const RawEngine& engine, std::size_t threads, int calls) {
  std::vector<int> fds;
  for (std::size_t t = 0; t < threads; ++t) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(engine.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds.push_back(fd);
  }
  const std::string request =
      "GET /v1/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
  const double r = rate(threads, calls, [&](std::size_t t) {
    char buf[256];
    std::size_t got = 0;
    if (!write_all(fds[t], request)) std::abort();
    while (got < ANSWER.size()) {
      const ssize_t n = ::recv(fds[t], buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
  });
  for (const int fd : fds) ::close(fd);
  return r;
}

void BM_InFlight(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const int calls = 4000 / static_cast<int>(threads) + 50;
  const double total = static_cast<double>(threads) * calls;
  std::vector<double> bare, kept8, kept_n, fresh8, fresh_n;
  for (auto _ : state) {
    RawEngine engine(std::chrono::milliseconds(1));
    bare.push_back(bare_rate(engine, threads, calls));
    for (const std::size_t max_idle : {std::size_t{8}, threads}) {
      const std::size_t before = engine.accepted();
      tessel::engine::HttpClient client(engine.url(), "tsk_bench", {.max_idle = max_idle});
      const double r = rate(threads, calls, [&](std::size_t) { client.whoami(); });
      const double fresh = static_cast<double>(engine.accepted() - before) * 1000 / total;
      (max_idle == threads ? kept_n : kept8).push_back(r);
      (max_idle == threads ? fresh_n : fresh8).push_back(fresh);
    }
  }
  const auto median = [](std::vector<double> v) { return tessel::bench::percentile(v, 0.5); };
  state.counters["bare_per_s"] = median(bare);
  state.counters["pool8_per_s"] = median(kept8);
  state.counters["pool8_ratio"] = median(kept8) / median(bare);
  state.counters["pool8_fresh_per_1k"] = median(fresh8);
  state.counters["poolN_per_s"] = median(kept_n);
  state.counters["poolN_ratio"] = median(kept_n) / median(bare);
  state.counters["poolN_fresh_per_1k"] = median(fresh_n);
}

void BM_DroppedKeptConnections(benchmark::State& state) {
  std::vector<double> failed, connections;
  for (auto _ : state) {
    RawEngine engine(std::chrono::microseconds(0), true);
    tessel::engine::HttpClient client(engine.url(), "tsk_bench");
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
      try {
        client.get_page("p" + std::to_string(i));
      } catch (const tessel::engine::HttpError&) {
        ++failures;
      }
    }
    failed.push_back(failures);
    connections.push_back(static_cast<double>(engine.accepted()));
  }
  state.counters["failed_of_300"] = tessel::bench::percentile(failed, 0.5);
  state.counters["connections"] = tessel::bench::percentile(connections, 0.5);
}

BENCHMARK(BM_SmallRequestKeptAlive)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SmallRequestNewConnection)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_InFlight)->Arg(16)->Arg(64)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DroppedKeptConnections)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
