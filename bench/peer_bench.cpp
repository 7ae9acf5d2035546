// tessel-mcp and the TypeScript SDK peer side by side, in one run, against one
// fake engine that keeps its connections alive: medians of interleaved round
// trips, their ratios, the limits (a pipe echo of the same bytes, a bare-pipe
// ping, a kept-alive HTTP round trip of the same request body tessel-mcp sends
// plus a pipe echo of the same answer) and peak RSS per 5 MB result in flight,
// for results of four shapes: a page of blocks, search hits, a subgraph of many
// small objects, and graph hits with guidance in every item.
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
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "shapes.hpp"

extern char** environ;

using namespace tessel;
using namespace tessel::bench;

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

  // The results of four shapes at two sizes, each under the id its call names.
  struct Shape {
    std::string name, tool, id_key, args;  // args: the others, ahead of the id
    std::string (*make)(std::size_t bytes);
  };
  const Shape shapes[] = {
      {"page", "tessel_page_read", "page_id", R"("op": "get", )", page_result},
      {"search", "tessel_search", "query", "", search_result},
      {"graph", "tessel_graph", "node_id", R"("op": "subgraph", "node_type": "person", )",
       graph_result},
      {"hits", "tessel_graph", "node_id", R"("op": "neighborhood", "node_type": "document", )",
       hits_result},
  };
  const std::pair<std::string, std::size_t> sizes[] = {{"100 KB", 100 << 10}, {"5 MB", 5 << 20}};
  const auto id_of = [](const Shape& shape, const std::string& size) {
    return shape.name + " " + size;
  };
  // The fake engine: one result text per id, written once; keep-alive on.
  std::map<std::string, std::string> results;
  for (const Shape& shape : shapes)
    for (const auto& [size, bytes] : sizes) results[id_of(shape, size)] = shape.make(bytes);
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
  // The last request body tessel-mcp sent for each id, which the limits send.
  std::mutex seen_mu;
  std::map<std::string, std::string> seen;
  engine.Post(R"(/v1/tools/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const Json body = core::parse_json(req.body);
    const Json& args = body["arguments"];
    for (const char* key : {"page_id", "query", "node_id"}) {
      if (!args.is_object() || !args.contains(key)) continue;
      if (body["context"].contains("aliases")) {  // tessel-mcp's, not the peer's
        std::lock_guard lock(seen_mu);
        seen[args[key].get<std::string>()] = req.body;
      }
      const auto found = results.find(args[key].get<std::string>());
      if (found != results.end()) return res.set_content(found->second, "application/json");
    }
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
  // What tessel-mcp sent for the id, context and all: the limits send the same.
  const auto sent = [&](const std::string& id) {
    std::lock_guard lock(seen_mu);
    return seen.at(id);
  };
  ts_compact.round_trip(call(3, "tessel_search", R"({"query": "q"})"));
  const std::string small_body = sent("q");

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
  // The line of a call of `shape` that asks for the result under `id`.
  const auto shape_call = [](int n, const Shape& shape, const std::string& id) {
    return call(n, shape.tool, "{" + shape.args + "\"" + shape.id_key + "\": \"" + id + "\"}");
  };
  const std::map<std::string, std::string> members = {{"page", "tessel_page_get"},
                                                      {"search", "tessel_search"},
                                                      {"graph", "tessel_subgraph"},
                                                      {"hits", "tessel_neighborhood"}};
  for (const auto& [size, bytes] : sizes) {
    for (const Shape& shape : shapes) {
      const std::string id = id_of(shape, size);
      const std::string line = shape_call(4, shape, id);
      ts_compact.round_trip(line);
      if (ts_compact.last().find(R"(\"error\": )") != std::string::npos)
        std::fprintf(stderr, "the %s call was answered an error\n", id.c_str());
      Proc echo_answer(
          {self, "--echo", write_file("/tmp/peer_bench_answer.txt", ts_compact.last() + "\n")}, {});
      // Its engine request as tessel-mcp made it: the member tool, the same body.
      const std::string path = "/v1/tools/" + members.at(shape.name), body = sent(id);
      const auto fetch = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto res = http.Post(path, body, "application/json");
        if (!res || res->status != 200 || res->body.size() != results.at(id).size()) std::abort();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
      };
      auto s = measure(
          bytes > (1 << 20) ? 10 : 60, [&] { return ts_compact.round_trip(line); },
          [&] { return peer_compact.round_trip(line); }, fetch,
          [&] { return echo_answer.round_trip(line); });
      rows.push_back({"compact " + id + " result", median(s.ts), median(s.pe),
                      "kept-alive HTTP + pipe echo of both", median(s.limit) + median(s.limit2)});
    }
  }
  print(rows);

  // Peak RSS per 5 MB result in flight: fresh servers, three rounds of four
  // calls at once; then what stays resident after the rounds.
  std::printf(
      "\npeak RSS per 5 MB result in flight (3 rounds of 4 at once, fresh process), and what "
      "stays resident after:\n");
  for (const Shape& shape : shapes) {
    const std::string id = id_of(shape, "5 MB");
    const double result_mb = static_cast<double>(results.at(id).size()) / (1 << 20);
    std::printf("  %-7s (%.1f MB)", shape.name.c_str(), result_mb);
    for (const auto& [command, env] :
         {std::pair{std::vector<std::string>{tessel, "--profile", "compact", "--engine-url", url},
                    tessel_env},
          std::pair{std::vector<std::string>{"node", peer, compact}, peer_env}}) {
      Proc p(command, env);
      p.initialize();
      const long base = p.status_kb("VmRSS");
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) p.send(shape_call(10 + i, shape, id));
        for (int i = 0; i < 4; ++i) p.read_line();
      }
      // A worker gives memory back after it has written its answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double peak = static_cast<double>(p.status_kb("VmHWM") - base) / 1024 / 4;
      const double after = static_cast<double>(p.status_kb("VmRSS") - base) / 1024;
      std::printf("   %s %6.1f MB per result (%.1fx), after %6.1f MB (%.1fx)",
                  command[0] == "node" ? "TS peer" : "tessel-mcp", peak, peak / result_mb, after,
                  after / result_mb);
    }
    std::printf("\n");
  }
  engine.stop();
  engine_thread.join();
  return 0;
}
