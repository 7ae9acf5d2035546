// tessel-mcp and the TypeScript SDK peer side by side, in one run, against one
// fake engine that keeps its connections alive: medians of interleaved round
// trips, their ratios, the limits (a pipe echo of the same bytes, a bare-pipe
// ping, a kept-alive HTTP round trip) and peak RSS per 10 MB result in flight.
// Run it through bench/peer.sh, which builds it and installs the peer.
//
//   peer_bench TESSEL_MCP PEER_SERVER_MJS MANIFEST_FULL MANIFEST_COMPACT
//   peer_bench --echo FILE   (answers every line read with the bytes of FILE)
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

extern char** environ;

using namespace tessel;

namespace {

// A child process behind two pipes, spoken to one line at a time.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", args[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Proc() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  void send(const std::string& line) {
    const std::string msg = line + "\n";
    for (std::size_t done = 0; done < msg.size();) {
      const ssize_t n = ::write(to_, msg.data() + done, msg.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  std::string read_line() {
    for (;;) {
      if (const auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "a server closed its output\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Microseconds from writing the line to reading a whole answer line.
  double round_trip(const std::string& line) {
    const auto start = std::chrono::steady_clock::now();
    send(line);
    last_ = read_line();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  }
  const std::string& last() const { return last_; }
  // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
  }
  void initialize() {
    round_trip(R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": )"
               R"({"protocolVersion": "2025-06-18", "capabilities": {}, )"
               R"("clientInfo": {"name": "bench", "version": "1"}}})");
    send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_, last_;
  std::size_t scanned_ = 0;
};

int echo(const char* file) {
  std::ifstream in(file, std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), {});
  std::string buf;
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(0, chunk, sizeof chunk)) > 0;) {
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = buf.find('\n')) != std::string::npos;) {
      buf.erase(0, lf + 1);
      for (std::size_t done = 0; done < answer.size();) {
        const ssize_t w = ::write(1, answer.data() + done, answer.size() - done);
        if (w <= 0) return 1;
        done += static_cast<std::size_t>(w);
      }
    }
  }
  return 0;
}

// A page detail of about `bytes` bytes, as the member tool of a compact family answers.
std::string page_result(std::size_t bytes) {
  Json blocks = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Json b = {{"block_type", "paragraph"},
              {"text", "Paragraph " + std::to_string(i) +
                           " of the page — notes on tessel_page_get and \"quoted\" words, "
                           "kept as they are."}};
    size += core::json_text(b).size() + 2;
    blocks.push_back(std::move(b));
  }
  return core::json_text(
      Json{{"page_id", "p1"},
           {"title", "Bench page"},
           {"blocks", std::move(blocks)},
           {"warning", "read with tessel_page_get; list with tessel_page_list"},
           {"next_call", {{"tool", "tessel_page_get"}, {"arguments", {{"page_id", "p2"}}}}}});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
         R"(, "method": "tools/call", "params": {"name": ")" + tool + R"(", "arguments": )" + args +
         "}}";
}

struct Row {
  std::string name;
  double tessel, peer;
  std::string limit_name;
  double limit;
};

void print(const std::vector<Row>& rows) {
  std::printf("%-34s %12s %12s %9s   %-34s %10s %9s\n", "operation (median)", "tessel-mcp",
              "TS peer", "peer/ts", "limit", "limit", "ts/limit");
  for (const Row& r : rows) {
    std::printf("%-34s %10.1fus %10.1fus %8.2fx   %-34s %8.1fus %8.2fx\n", r.name.c_str(), r.tessel,
                r.peer, r.peer / r.tessel, r.limit_name.c_str(), r.limit,
                r.limit > 0 ? r.tessel / r.limit : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) return echo(argv[2]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TESSEL_MCP PEER_SERVER_MJS MANIFEST_FULL MANIFEST_COMPACT\n",
                 argv[0]);
    return 2;
  }
  const std::string tessel = argv[1], peer = argv[2], full = argv[3], compact = argv[4];
  const std::string self = argv[0];

  // The fake engine: one result text per page id, written once; keep-alive on.
  const std::map<std::string, std::string> results = {{"p100k", page_result(100 << 10)},
                                                      {"p10m", page_result(10 << 20)}};
  httplib::Server engine;
  // A kept-alive connection holds a server thread while it is open: enough for all.
  engine.new_task_queue = [] { return new httplib::ThreadPool(512); };
  engine.set_keep_alive_max_count(1 << 30);
  engine.set_keep_alive_timeout(10);
  engine.set_tcp_nodelay(true);
  engine.Get("/v1/whoami", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"role": "editor", "scopes": ["read", "write"], "features": []})",
                    "application/json");
  });
  engine.Get(R"(/v1/canvases/[^/]+/pages)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"pages": [], "has_more": false})", "application/json");
  });
  engine.Post(R"(/v1/tools/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = core::parse_json(req.body);
    const Json& args = body["arguments"];
    const auto page = args.is_object() && args.contains("page_id")
                          ? results.find(args["page_id"].get<std::string>())
                          : results.end();
    if (page != results.end()) return res.set_content(page->second, "application/json");
    res.set_content(R"({"hits": [], "query": "q"})", "application/json");
  });
  const int port = engine.bind_to_any_port("127.0.0.1");
  std::thread engine_thread([&] { engine.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> tessel_env = {"TESSEL_API_KEY=tsk_bench"};
  const std::vector<std::string> peer_env = {"ENGINE_URL=" + url};

  Proc ts_full({tessel, "--profile", "full", "--engine-url", url}, tessel_env);
  Proc ts_compact({tessel, "--profile", "compact", "--engine-url", url}, tessel_env);
  Proc peer_full({"node", peer, full}, peer_env);
  Proc peer_compact({"node", peer, compact}, peer_env);
  for (Proc* p : {&ts_full, &ts_compact, &peer_full, &peer_compact}) p->initialize();

  const std::string list = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})";
  const std::string ping = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";
  ts_full.round_trip(list);
  const std::string list_bytes = ts_full.last() + "\n";
  ts_full.round_trip(ping);
  Proc echo_list({self, "--echo", write_file("/tmp/peer_bench_list.txt", list_bytes)}, {});
  Proc echo_ping({self, "--echo", write_file("/tmp/peer_bench_ping.txt", ts_full.last() + "\n")},
                 {});
  httplib::Client http(url);
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  const std::string small_body =
      R"({"arguments": {"query": "q"}, "context": {"profile": "compact"}, "canvas": "home"})";

  struct Series {
    std::vector<double> ts, pe, limit, limit2;
  };
  // Interleaved: each round trip of one is followed by the same of the others.
  const auto measure = [](int n, auto&& ts, auto&& pe, auto&& limit, auto&& limit2) {
    Series s;
    for (int i = 0; i < n + n / 10; ++i) {
      const double a = ts(), b = pe(), c = limit(), d = limit2();
      if (i < n / 10) continue;  // warm-up
      s.ts.push_back(a);
      s.pe.push_back(b);
      s.limit.push_back(c);
      s.limit2.push_back(d);
    }
    return s;
  };
  const auto none = [] { return 0.0; };
  const auto http_trip = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto res = http.Post("/v1/tools/tessel_search", small_body, "application/json");
    if (!res || res->status != 200) std::abort();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  };

  std::vector<Row> rows;
  {
    auto s = measure(
        300, [&] { return ts_full.round_trip(list); }, [&] { return peer_full.round_trip(list); },
        [&] { return echo_list.round_trip(list); }, none);
    rows.push_back({"tools/list full (" + std::to_string(list_bytes.size() >> 10) + " KB)",
                    median(s.ts), median(s.pe), "pipe echo of the same bytes", median(s.limit)});
  }
  {
    auto s = measure(
        1000, [&] { return ts_full.round_trip(ping); }, [&] { return peer_full.round_trip(ping); },
        [&] { return echo_ping.round_trip(ping); }, none);
    rows.push_back({"ping", median(s.ts), median(s.pe), "bare pipe ping", median(s.limit)});
  }
  {
    const std::string line = call(3, "tessel_search", R"({"query": "q"})");
    auto s = measure(
        300, [&] { return ts_compact.round_trip(line); },
        [&] { return peer_compact.round_trip(line); }, http_trip,
        [&] { return echo_ping.round_trip(ping); });
    rows.push_back({"small forwarded tools/call", median(s.ts), median(s.pe),
                    "kept-alive HTTP + pipe round trip", median(s.limit) + median(s.limit2)});
  }
  for (const auto& [page, n, label] : {std::tuple{"p100k", 60, "compact family call, 100 KB"},
                                       std::tuple{"p10m", 6, "compact family call, 10 MB"}}) {
    const std::string line =
        call(4, "tessel_page_read", std::string(R"({"op": "get", "page_id": ")") + page + "\"}");
    auto s = measure(
        n, [&] { return ts_compact.round_trip(line); },
        [&] { return peer_compact.round_trip(line); }, none, none);
    rows.push_back({label, median(s.ts), median(s.pe), "", 0});
  }
  print(rows);

  // Peak RSS per 10 MB result in flight: fresh servers, four calls at once.
  const std::string big = call(5, "tessel_page_read", R"({"op": "get", "page_id": "p10m"})");
  std::printf("\npeak RSS per 10 MB result in flight (4 at once, fresh process):\n");
  const double result_mb = static_cast<double>(results.at("p10m").size()) / (1 << 20);
  for (const auto& [name, command, env] :
       {std::tuple{"tessel-mcp",
                   std::vector<std::string>{tessel, "--profile", "compact", "--engine-url", url},
                   tessel_env},
        std::tuple{"TS peer", std::vector<std::string>{"node", peer, compact}, peer_env}}) {
    Proc p(command, env);
    p.initialize();
    const long base = p.status_kb("VmRSS");
    for (int i = 0; i < 4; ++i) {
      std::string line = big;
      line.replace(line.find("\"id\": 5"), 7, "\"id\": " + std::to_string(10 + i));
      p.send(line);
    }
    for (int i = 0; i < 4; ++i) p.read_line();
    const double per = static_cast<double>(p.status_kb("VmHWM") - base) / 1024 / 4;
    std::printf("  %-10s %7.1f MB per result (%.1fx the %.1f MB result)\n", name, per,
                per / result_mb, result_mb);
  }
  engine.stop();
  engine_thread.join();
  return 0;
}
