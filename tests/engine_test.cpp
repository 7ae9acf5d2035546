#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/json.hpp"
#include "engine/http_client.hpp"
#include "engine/wire.hpp"
#include "support/raw_engine.hpp"

namespace tessel::engine {
namespace {

constexpr const char* KEY = "tsk_test_5ecret";

// Heap bytes live in this program, and the most since a test last set
// peak_bytes, counted by the operator new and delete below.
std::atomic<std::size_t> live_bytes{0}, peak_bytes{0};

[[maybe_unused]] void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

[[maybe_unused]] void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

std::string base(int port, std::string_view prefix = "") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(prefix);
}

// The engine side of a test: an httplib server on 127.0.0.1 that records every
// request and answers with `reply` (200 and {"ok": true} unless a test sets it).
class HttpClientTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
  };

  void SetUp() override {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
      }
      if (reply) {
        reply(req, res);
      } else {
        res.set_content(R"({"ok": true})", "application/json");
      }
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  HttpClient client(std::string_view prefix = "", HttpClientOptions options = {}) {
    return HttpClient(base(port_, prefix), KEY, options);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::function<void(const httplib::Request&, httplib::Response&)> reply;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

using testing::RawEngine;

const Timeouts DEFAULTS = {.connect = 5.0, .write = 30.0, .pool = std::nullopt, .read = 60.0};

// The key appears in no message and no recorded request.
void expect_no_key(const HttpError& e) {
  EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
  if (e.request()) {
    EXPECT_EQ(e.request()->path.find(KEY), std::string::npos);
  }
}

TEST_F(HttpClientTest, NormalAnswerSendsTheBearerToken) {
  reply = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"role": "admin", "scopes": ["read"]})", "application/json");
  };
  EXPECT_EQ(client().whoami(), (Json{{"role", "admin"}, {"scopes", {"read"}}}));
  ASSERT_EQ(seen().size(), 1u);
  const Seen s = seen()[0];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/v1/whoami");
  EXPECT_EQ(s.headers.find("Authorization")->second, std::string("Bearer ") + KEY);
}

TEST_F(HttpClientTest, Routes) {
  struct Case {
    std::string_view name;
    std::function<void()> run;
    std::string method, target, body;
  };
  HttpClient home = client();
  HttpClient prefixed = client("/api/");
  const auto work = home.with_canvas("My Work/2");
  const auto docs = client("", {.docs_canvas = "agent docs"}).with_canvas("Work");
  const std::vector<Case> cases = {
      {"whoami under a prefix", [&] { prefixed.whoami(); }, "GET", "/api/v1/whoami", ""},
      {"page list of the default canvas", [&] { home.list_pages({.limit = 3}); }, "GET",
       "/v1/canvases/home/pages?limit=3", ""},
      {"page list of a named canvas", [&] { work->list_pages({.limit = 1}); }, "GET",
       "/v1/canvases/My%20Work%2F2/pages?limit=1", ""},
      {"page id with a slash, a query and dot segments", [&] { home.get_page("a/b?c=1&d/../.."); },
       "GET", "/v1/canvases/home/pages/a%2Fb%3Fc%3D1%26d%2F..%2F..", ""},
      {"page id that is a dot segment", [&] { home.get_page(".."); }, "GET",
       "/v1/canvases/home/pages/%2E%2E", ""},
      {"tool call",
       [&] {
         work->call_tool("tessel_search", {{"q", "é"}}, {{"readonly", true}});
       },
       "POST", "/v1/tools/tessel_search",
       R"({"arguments": {"q": "\u00e9"}, "context": {"readonly": true}, "canvas": "My Work/2"})"},
      {"tool call naming the docs canvas",
       [&] {
         docs->call_tool("tessel_doc_get", {{"name", "a"}}, Json::object());
       },
       "POST", "/v1/tools/tessel_doc_get",
       R"({"arguments": {"name": "a"}, "context": {}, "canvas": "Work", "docs_canvas": "agent docs"})"},
      {"tool name is one segment", [&] { home.call_tool("../whoami?x", {}, {}); }, "POST",
       "/v1/tools/..%2Fwhoami%3Fx", R"({"arguments": null, "context": null, "canvas": "home"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = seen().size();
    c.run();
    ASSERT_EQ(seen().size(), before + 1);
    const Seen s = seen().back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.body, c.body);
  }
  EXPECT_EQ(work->canvas(), "My Work/2");
  EXPECT_EQ(home.canvas(), "");
}

TEST_F(HttpClientTest, NotFoundWithTheMissingCanvasHeader) {
  reply = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Tessel-Error", "canvas_not_found");
    res.set_content(R"({"detail": "Not Found"})", "application/json");
  };
  try {
    client().with_canvas("Gone")->list_pages({.limit = 1});
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(std::string(e.what()), "GET /v1/canvases/Gone/pages?limit=1: HTTP 404");
    EXPECT_EQ(e.response().status, 404);
    EXPECT_EQ(e.response().header("x-tessel-error"), "canvas_not_found");
    EXPECT_EQ(e.response().json(), (Json{{"detail", "Not Found"}}));
    ASSERT_TRUE(e.request());
    EXPECT_EQ(e.request()->method, "GET");
    EXPECT_EQ(e.request()->path, "/v1/canvases/Gone/pages?limit=1");
    EXPECT_EQ(e.request()->timeout, DEFAULTS);
    expect_no_key(e);
  }
}

TEST_F(HttpClientTest, StatusFailureCarriesItsJsonBody) {
  reply = [](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_content(R"({"detail": [{"loc": ["body", "q"], "msg": "field required"}]})",
                    "application/json");
  };
  try {
    client().call_tool("tessel_search", Json::object(), Json::object());
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(std::string(e.what()), "POST /v1/tools/tessel_search: HTTP 422");
    EXPECT_EQ(e.response().status, 422);
    EXPECT_EQ(e.response().json()["detail"][0]["msg"], "field required");
    EXPECT_EQ(e.request()->method, "POST");
    expect_no_key(e);
  }
}

TEST_F(HttpClientTest, SuccessBodies) {
  reply = [](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/v1/whoami") res.set_content("", "application/json");
    if (req.target != "/v1/whoami") res.set_content("<html>", "text/html");
  };
  EXPECT_EQ(client().whoami(), nullptr);
  try {
    client().get_page("p1");
    FAIL() << "no error";
  } catch (const StatusError&) {
    FAIL() << "a status failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.type_name(), "TransportError");
    EXPECT_EQ(std::string(e.what()), "GET /v1/canvases/home/pages/p1: HTTP 200 (not JSON)");
  }
}

// Results of tool runs may be kept as text; what the page routes read, which
// the doc and sync tools look into, never is.
TEST_F(HttpClientTest, KeptResultsOnlyForToolRuns) {
  reply = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"blocks": [{"text": "a"}], "n": 1})", "application/json");
  };
  HttpClient kept = client("", {.kept_results = core::KeepOptions{}});
  const Json result = kept.call_tool("tessel_search", Json::object(), Json::object());
  EXPECT_TRUE(core::is_kept(result["blocks"]));
  EXPECT_EQ(core::json_text(result), R"({"blocks": [{"text": "a"}], "n": 1})");
  // A client for another canvas reads with the same rules.
  EXPECT_TRUE(core::is_kept(kept.with_canvas("c")->call_tool("t", {}, {})["blocks"]));
  for (const Json& page : {kept.get_page("p1"), kept.list_pages({}), kept.whoami()})
    EXPECT_EQ(page, (Json{{"blocks", {{{"text", "a"}}}}, {"n", 1}}));
  EXPECT_FALSE(core::is_kept(client().call_tool("tessel_search", {}, {})["blocks"]));
}

TEST_F(HttpClientTest, SafeFromSeveralThreads) {
  HttpClient shared = client();
  std::vector<std::thread> threads;
  std::mutex mu;
  int answers = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const Json answer = shared.whoami();
        std::lock_guard lock(mu);
        answers += answer == Json{{"ok", true}};
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, 40);
}

// Rounds of `threads` requests all in flight at once (the engine answers a
// round only when all of it has arrived), against a client that keeps
// `max_idle` idle connections; returns how many connections the engine saw.
std::size_t connections_for_rounds(std::size_t threads, std::size_t max_idle, int rounds) {
  httplib::Server server;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads + 4); };
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  std::set<int> ports;
  server.Get("/v1/whoami", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mu);
      ports.insert(req.remote_port);
      const std::size_t round = arrived++ / threads;
      all_in.notify_all();
      all_in.wait_for(lock, std::chrono::seconds(20),
                      [&] { return arrived >= (round + 1) * threads; });
    }
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  {
    HttpClient client(base(port), KEY, {.max_idle = max_idle});
    std::barrier round_done(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) {
          client.whoami();
          round_done.arrive_and_wait();  // every connection of the round is back in the pool
        }
      });
    }
    for (auto& t : callers) t.join();
  }
  server.stop();
  serving.join();
  return ports.size();
}

TEST(HttpClientPool, KeepsAsManyIdleConnectionsAsItIsTold) {
  // 16 at once: a pool of 16 reuses its connections every round; a pool of 4
  // keeps 4 and makes 12 anew each round after the first.
  EXPECT_EQ(connections_for_rounds(16, 16, 3), 16u);
  EXPECT_EQ(connections_for_rounds(16, 4, 3), 16u + 12u + 12u);
}

TEST(HttpClientFailures, ReadTimeoutWhenTheEngineNeverAnswers) {
  RawEngine silent({});  // the kernel completes the handshake; nobody ever answers
  HttpClient client(silent.url(), KEY, {.read_timeout = 0.2});
  try {
    client.whoami();
    FAIL() << "no error";
  } catch (const ReadTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: read timeout (0.2 s)");
    EXPECT_EQ(e.request()->timeout,
              (Timeouts{.connect = 5.0, .write = 30.0, .pool = std::nullopt, .read = 0.2}));
    expect_no_key(e);
  }
}

TEST(HttpClientFailures, ClosedPortIsAConnectError) {
  std::string url;
  {
    RawEngine gone({});
    url = gone.url();
  }
  HttpClient client(url, KEY);
  try {
    client.list_pages({.limit = 1});
    FAIL() << "no error";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.type_name(), "ConnectError");
    EXPECT_EQ(std::string(e.what()), "GET /v1/canvases/home/pages?limit=1: refused (" + url + ")");
    EXPECT_EQ(e.request()->timeout, DEFAULTS);
    EXPECT_FALSE(e.sent());
    expect_no_key(e);
  }
}

// A host-name lookup of a test, on a clock of its own: each wait lets the time
// it was given pass, then ends as `ends` says (never, when it is pending).
struct ScriptedLookup {
  NameLookup::State ends = NameLookup::State::pending;
  double now = 100.0;
  double waited = 0;  // seconds all waits were given
  int waits = 0;
  bool given_up = false;  // the lookup was destroyed
  std::function<void()> on_wait = [] {};

  class Lookup : public NameLookup {
   public:
    explicit Lookup(ScriptedLookup& script) : script_(script) {}
    ~Lookup() override { script_.given_up = true; }
    State wait(double seconds) override {
      script_.now += seconds;
      script_.waited += seconds;
      ++script_.waits;
      script_.on_wait();
      return script_.ends;
    }
    const addrinfo* addresses() const override { return nullptr; }

   private:
    ScriptedLookup& script_;
  };

  HttpClientOptions options() {
    return {.clock = [this] { return now; },
            .resolver = [this](const std::string& host, int port) -> std::unique_ptr<NameLookup> {
              EXPECT_EQ(host, "tessel.lan");
              EXPECT_EQ(port, 4319);
              return std::make_unique<Lookup>(*this);
            }};
  }
};

TEST(HttpClientLookup, ALookupThatNeverAnswersEndsWithTheConnectPhase) {
  struct Case {
    std::string_view name;
    double connect_timeout;
    std::optional<double> deadline;  // seconds after the start
    double budget;                   // what the connect phase got
  };
  const Case cases[] = {
      {"the connect timeout", 5.0, std::nullopt, 5.0},
      {"a client deadline that comes first", 5.0, 1.5, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLookup lookup;
    HttpClientOptions o = lookup.options();
    o.connect_timeout = c.connect_timeout;
    if (c.deadline) o.deadline = lookup.now + *c.deadline;
    HttpClient client("http://tessel.lan:4319", KEY, o);
    try {
      client.whoami();
      ADD_FAILURE() << "no error";
    } catch (const ConnectTimeout& e) {
      EXPECT_EQ(std::string(e.what()),
                "GET /v1/whoami: connect timeout (" + core::format_seconds(c.budget) + " s)");
      EXPECT_EQ(e.request()->timeout.connect, c.budget);
      EXPECT_FALSE(e.sent());
    }
    EXPECT_NEAR(lookup.waited, c.budget, 1e-9);
    EXPECT_GT(lookup.waits, 1);  // in slices, so that a stop is seen meanwhile
    EXPECT_TRUE(lookup.given_up);
  }
}

TEST(HttpClientLookup, AStopEndsTheLookup) {
  ScriptedLookup lookup;
  std::stop_source stop;
  lookup.on_wait = [&] {
    if (lookup.waits == 3) stop.request_stop();
  };
  HttpClient client("http://tessel.lan:4319", KEY, lookup.options());
  const StopScope scope(stop.get_token());
  try {
    client.whoami();
    ADD_FAILURE() << "no error";
  } catch (const Cancelled& e) {
    EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: cancelled (not sent)");
    EXPECT_FALSE(e.sent());
  }
  EXPECT_EQ(lookup.waits, 3);
  EXPECT_TRUE(lookup.given_up);
}

TEST(HttpClientLookup, ANameWithoutAnAddressIsItsOwnConnectError) {
  ScriptedLookup lookup{.ends = NameLookup::State::failed};
  HttpClient client("http://tessel.lan:4319", KEY, lookup.options());
  try {
    client.whoami();
    ADD_FAILURE() << "no error";
  } catch (const ConnectError& e) {
    EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: unresolved (tessel.lan)");
    EXPECT_EQ(e.breakage(), Breakage::unresolved);
    EXPECT_EQ(e.host(), "tessel.lan");
    EXPECT_FALSE(e.sent());
  }
  EXPECT_EQ(lookup.waits, 1);
  EXPECT_TRUE(lookup.given_up);
}

// The system's resolver on a name (the hosts file's "localhost"), not a numeric address.
TEST(HttpClientLookup, TheSystemResolverFindsANameAndTheClientConnects) {
#ifdef TESSEL_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer cannot follow the threads glibc's getaddrinfo_a starts";
#endif
  RawEngine engine({RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")});
  const std::string url = engine.url();
  HttpClient client("http://localhost" + url.substr(url.rfind(':')), KEY);
  EXPECT_EQ(client.whoami(), Json::object());
}

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A chunked 200 answer of the body cut into chunks of `size` bytes.
std::string ok_chunked(std::string_view body, std::size_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string_view chunk = body.substr(at, size);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx\r\n", chunk.size());
    out += hex + std::string(chunk) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An engine result of about `bytes`: pages with text in several scripts and numbers.
std::string pages_text(std::size_t bytes) {
  std::string out = "{\"results\": [";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ", ";
    out += "{\"id\": " + std::to_string(i) + ", \"score\": -" + std::to_string(i) +
           ".125e-2, \"title\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\u00e9\\\"\", "
           "\"ok\": true, \"none\": null}";
  }
  return out + "]}";
}

TEST(HttpClientWire, ReadsEveryBodyFraming) {
  struct Case {
    std::string_view name;
    std::string answer;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"content length", ok(R"({"a": 1})"), {{"a", 1}}},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\n{\"a\"\r\n9\r\n: [1, 2]}\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       {{"a", {1, 2}}}},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok("[]"), Json::array()},
      {"body to the end of the stream",
       "HTTP/1.0 200 OK\r\nServer: old\r\n\r\n{\"b\": true}",
       {{"b", true}}},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", nullptr},
      {"header names in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\n\r\n{}",
       Json::object()},
      {"empty body", ok(""), nullptr},
      {"blank by the Unicode whitespace set", ok(" \f\xC2\xA0\n"), nullptr},
      {"blank, a character split between chunks", ok_chunked("\t\xE3\x80\x80 ", 2), nullptr},
      {"a large body read in many pieces", ok(pages_text(1 << 20)),
       core::parse_json(pages_text(1 << 20))},
      {"a body in chunks of 7 bytes", ok_chunked(pages_text(20000), 7),
       core::parse_json(pages_text(20000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawEngine engine({RawEngine::answer(c.answer)});
    EXPECT_EQ(HttpClient(engine.url(), KEY).whoami(), c.expected);
  }
}

TEST(HttpClientWire, FailuresSayWhatBrokeAndThatTheRequestWasSent) {
  struct Case {
    std::string_view name;
    RawEngine::Handler handler;
    std::string type;
    std::string reason;  // after the request in the message
    Breakage breakage;
  };
  const std::vector<Case> cases = {
      {"reset after the request",
       [](int fd) {
         RawEngine::read_request(fd);
         RawEngine::reset_on_close(fd);
       },
       "TransportError", "reset", Breakage::reset},
      {"closed before the answer", [](int fd) { RawEngine::read_request(fd); }, "TransportError",
       "closed early", Breakage::closed_early},
      {"body cut short", RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n{\"a\""),
       "TransportError", "cut short", Breakage::cut_short},
      {"chunked body cut short",
       RawEngine::answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{}"),
       "TransportError", "cut short", Breakage::cut_short},
      {"headers cut short", RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Len"), "TransportError",
       "cut short", Breakage::cut_short},
      {"success body that is not JSON", RawEngine::answer(ok("<html>")), "TransportError",
       "HTTP 200 (not JSON)", Breakage::not_json},
      {"a value with more after it", RawEngine::answer(ok("{} x")), "TransportError",
       "HTTP 200 (not JSON)", Breakage::not_json},
      {"a whole value, then cut short",
       RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n[1]"), "TransportError",
       "cut short", Breakage::cut_short},
      {"not JSON, then cut short",
       RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n<htm"), "TransportError",
       "cut short", Breakage::cut_short},
      {"not JSON, then chunks above the cap",
       RawEngine::answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\n<ht\r\n6\r\nml></a\r\n"),
       "TooLargeError", "too large (limit 8 bytes)", Breakage::too_large},
      {"not HTTP", RawEngine::answer("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "TransportError", "not HTTP",
       Breakage::not_http},
      {"bad chunk size",
       RawEngine::answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "TransportError", "not HTTP", Breakage::not_http},
      {"declared length above the cap",
       RawEngine::answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"), "TooLargeError",
       "too large (limit 8 bytes)", Breakage::too_large},
      {"chunks above the cap",
       RawEngine::answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\n[1, 2\r\n5\r\n, 3, \r\n"),
       "TooLargeError", "too large (limit 8 bytes)", Breakage::too_large},
      {"stream above the cap", RawEngine::answer("HTTP/1.0 200 OK\r\n\r\n[1, 2, 3, 4]"),
       "TooLargeError", "too large (limit 8 bytes)", Breakage::too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawEngine engine({c.handler});
    HttpClient client(engine.url(), KEY, {.max_answer_bytes = 8});
    try {
      client.whoami();
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
      ADD_FAILURE() << "a timeout: " << e.what();
    } catch (const TransportError& e) {
      EXPECT_EQ(e.type_name(), c.type);
      EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: " + c.reason);
      EXPECT_EQ(e.breakage(), c.breakage);
      EXPECT_EQ(e.status(), c.breakage == Breakage::not_json ? 200 : 0);
      EXPECT_TRUE(e.sent());
      EXPECT_FALSE(e.stale());  // a new connection
      expect_no_key(e);
    }
  }
}

TEST(HttpClientWire, KeepsTheConnectionAlive) {
  RawEngine engine({[](int fd) {
    while (!RawEngine::read_request(fd).empty()) RawEngine::write_all(fd, ok(R"({"n": 1})"));
  }});
  HttpClient client(engine.url(), KEY);
  const auto other = client.with_canvas("Work");
  EXPECT_EQ(client.whoami(), (Json{{"n", 1}}));
  EXPECT_EQ(other->list_pages({.limit = 1}), (Json{{"n", 1}}));
  EXPECT_EQ(client.get_page("p1"), (Json{{"n", 1}}));
  EXPECT_EQ(engine.accepted(), 1);
}

TEST(HttpClientWire, KeepsTheConnectionAfterABodyThatIsNotJson) {
  RawEngine engine({[](int fd) {
    for (const std::string& answer : {ok("<html>"), ok_chunked("<html>", 4), ok(R"({"n": 1})")}) {
      RawEngine::read_request(fd);
      RawEngine::write_all(fd, answer);
    }
    RawEngine::read_request(fd);
  }});
  HttpClient client(engine.url(), KEY);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(client.whoami(), TransportError);
  }
  EXPECT_EQ(client.whoami(), (Json{{"n", 1}}));
  EXPECT_EQ(engine.accepted(), 1);
}

TEST(HttpClientWire, AConnectionTheEngineClosedIsNotReused) {
  std::promise<void> closed;
  RawEngine engine({[&](int fd) {
                      RawEngine::read_request(fd);
                      RawEngine::write_all(fd, ok("{}"));
                      ::shutdown(fd, SHUT_RDWR);
                      closed.set_value();
                    },
                    RawEngine::answer(ok("[]"))});
  HttpClient client(engine.url(), KEY);
  EXPECT_EQ(client.whoami(), Json::object());
  closed.get_future().wait();
  EXPECT_EQ(client.whoami(), Json::array());
  EXPECT_EQ(engine.accepted(), 2);
}

// An engine that keeps the connection after its first answer, then reads the
// next request and closes without answering (with a reset when asked), as one
// that drops an idle connection just as it is used again: no check before
// reuse can see it coming.
RawEngine::Handler drops_the_kept_connection(bool reset) {
  return [reset](int fd) {
    RawEngine::read_request(fd);
    RawEngine::write_all(fd, ok("{}"));
    RawEngine::read_request(fd);
    if (reset) RawEngine::reset_on_close(fd);
  };
}

TEST(HttpClientWire, AKeptConnectionDroppedAsItIsReusedIsRetriedOnlyForAGet) {
  struct Case {
    std::string_view name;
    std::function<Json(HttpClient&)> request;
    std::string what;  // method and path; "" when the request is sent again and succeeds
  };
  const std::vector<Case> cases = {
      {"GET", [](HttpClient& c) { return c.get_page("p1"); }, ""},
      {"POST of a tool run",
       [](HttpClient& c) {
         return c.call_tool("tessel_remember", {{"fact", "x"}}, {});
       },
       "POST /v1/tools/tessel_remember"},
      {"POST of a page", [](HttpClient& c) { return c.create_page("T", Json::array()); },
       "POST /v1/canvases/home/pages"},
      {"PUT with expected_updated_at",
       [](HttpClient& c) { return c.update_page("p1", "T", Json::array(), "2024-05-01"); },
       "PUT /v1/canvases/home/pages/p1"},
      {"DELETE",
       [](HttpClient& c) {
         c.delete_page("p1");
         return Json();
       },
       "DELETE /v1/canvases/home/pages/p1"},
  };
  for (const Case& c : cases) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reset ? ", reset" : ", closed"));
      RawEngine engine({drops_the_kept_connection(reset), RawEngine::answer(ok("[]"))});
      HttpClient client(engine.url(), KEY);
      client.whoami();
      if (c.what.empty()) {
        EXPECT_EQ(c.request(client), Json::array());
        EXPECT_EQ(engine.accepted(), 2);
        continue;
      }
      try {
        c.request(client);
        ADD_FAILURE() << "no error";
      } catch (const TransportError& e) {
        EXPECT_EQ(e.type_name(), "TransportError");
        EXPECT_EQ(std::string(e.what()), c.what + (reset ? ": reset (kept connection)"
                                                         : ": closed early (kept connection)"));
        EXPECT_TRUE(e.sent());
        EXPECT_TRUE(e.stale());
      }
      EXPECT_EQ(engine.accepted(), 1);
      EXPECT_FALSE(engine.waiting());
    }
  }
}

TEST(HttpClientWire, AGetIsRetriedOnceAndOnANewConnection) {
  RawEngine engine({drops_the_kept_connection(false),
                    [](int fd) { RawEngine::read_request(fd); },  // the new one closes too
                    RawEngine::answer(ok("[]"))});
  HttpClient client(engine.url(), KEY);
  client.whoami();
  try {
    client.whoami();
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: closed early");
    EXPECT_FALSE(e.stale());  // it failed on a new connection
  }
  EXPECT_EQ(engine.accepted(), 2);
  EXPECT_FALSE(engine.waiting());
}

TEST(HttpClientWire, FinalStatusesOutsideTwoHundredsFail) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string type;
    std::string message;
    int status;  // of a status failure; 0 for none
  };
  const std::vector<Case> cases = {
      {"307 with an empty body", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\n\r\n",
       "RedirectError", "GET /v1/whoami: HTTP 307 (redirect)", 307},
      {"302 with a JSON body", "HTTP/1.1 302 Found\r\nContent-Length: 8\r\n\r\n{\"a\": 1}",
       "RedirectError", "GET /v1/whoami: HTTP 302 (redirect)", 302},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", "RedirectError",
       "GET /v1/whoami: HTTP 304 (redirect)", 304},
      {"101 to a request without Upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n{}",
       "TransportError", "GET /v1/whoami: not HTTP", 0},
      {"101 after an interim 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n" + ok("{}"),
       "TransportError", "GET /v1/whoami: not HTTP", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawEngine engine({RawEngine::answer(c.answer)});
    try {
      HttpClient(engine.url(), KEY).whoami();
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.type_name(), c.type);
      EXPECT_EQ(std::string(e.what()), c.message);
      const auto* status = dynamic_cast<const StatusError*>(&e);
      EXPECT_EQ(status ? status->response().status : 0, c.status);
    }
  }
}

TEST(HttpClientWire, TheRedirectBodyIsKeptAsAnErrorBody) {
  RawEngine engine(
      {RawEngine::answer("HTTP/1.1 302 Found\r\nContent-Length: 8\r\n\r\n{\"a\": 1}")});
  try {
    HttpClient(engine.url(), KEY).whoami();
    ADD_FAILURE() << "no error";
  } catch (const RedirectError& e) {
    EXPECT_EQ(e.response().json(), (Json{{"a", 1}}));
  }
}

TEST(HttpClientWire, TheHeadAndLineCapsHoldWhateverOneReadBrings) {
  // A head of `size` bytes before its blank line, then a small body.
  const auto head_of = [](std::size_t size) {
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    return start + std::string(size - start.size(), 'a') + "\r\n\r\n{}";
  };
  // A chunked body whose chunk-size or trailer line has `size` bytes.
  const auto chunk_line = [](std::size_t size) {
    const std::string start = "2;x=";
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start +
           std::string(size - start.size(), 'e') + "\r\n{}\r\n0\r\n\r\n";
  };
  const auto trailer_line = [](std::size_t size) {
    const std::string start = "X-T: ";
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + start +
           std::string(size - start.size(), 't') + "\r\n\r\n";
  };
  struct Case {
    std::string_view name;
    std::string answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a head at the cap", head_of(detail::MAX_HEAD), true},
      {"a head one byte over", head_of(detail::MAX_HEAD + 1), false},
      {"a head of 100 KB", head_of(100'000), false},
      {"a header line of 70 KB", head_of(70'000), false},
      {"a chunk-size line at the cap", chunk_line(detail::MAX_LINE), true},
      {"a chunk-size line of 5,000 bytes", chunk_line(5000), false},
      {"a trailer line of 5,000 bytes", trailer_line(5000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawEngine engine({RawEngine::answer(c.answer)});
    try {
      EXPECT_EQ(HttpClient(engine.url(), KEY).whoami(), Json::object());
      EXPECT_TRUE(c.accepted);
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: not HTTP");
    }
  }
}

TEST(HttpClientStop, ARequestUnderWayIsCutOffAndTheThreadGoesOn) {
  std::promise<void> received;
  RawEngine engine({[&](int fd) {
                      RawEngine::read_request(fd);
                      received.set_value();
                      char byte;
                      ::recv(fd, &byte, 1, 0);  // never answers; returns when the client hangs up
                    },
                    RawEngine::answer(ok("[]"))});
  HttpClient client(engine.url(), KEY);  // a read timeout of 60 s: the stop must end it
  std::stop_source stop;
  std::thread stopper([&] {
    received.get_future().wait();
    stop.request_stop();
  });
  {
    StopScope scope(stop.get_token());
    try {
      client.whoami();
      ADD_FAILURE() << "no error";
    } catch (const Cancelled& e) {
      EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: cancelled (sent)");
      EXPECT_TRUE(e.sent());
    }
  }
  stopper.join();
  // A stop of the last request leaves nothing behind for the next one.
  std::stop_source next;
  StopScope scope(next.get_token());
  EXPECT_EQ(client.whoami(), Json::array());
}

TEST(HttpClientStop, NothingIsSentOnceStopped) {
  RawEngine engine({RawEngine::answer(ok("{}")), RawEngine::answer(ok("{}"))});
  HttpClient client(engine.url(), KEY);
  client.whoami();  // a kept connection in the pool
  std::stop_source stop;
  stop.request_stop();
  StopScope scope(stop.get_token());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    try {
      client.get_page("p1");
      ADD_FAILURE() << "no error";
    } catch (const Cancelled& e) {
      EXPECT_EQ(std::string(e.what()), "GET /v1/canvases/home/pages/p1: cancelled (not sent)");
      EXPECT_FALSE(e.sent());
    }
  }
  EXPECT_EQ(engine.accepted(), 1);
  EXPECT_FALSE(engine.waiting());
}

TEST(HttpClientWire, ReadsOnlyTheStartOfAHugeErrorBody) {
  const std::size_t huge = std::size_t{16} << 20;
  RawEngine engine({[&](int fd) {
    RawEngine::read_request(fd);
    RawEngine::write_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                                 std::to_string(huge) + "\r\n\r\n{\"detail\": \"");
    RawEngine::write_all(fd, std::string(huge, 'x'));  // stops when the client hangs up
  }});
  try {
    HttpClient(engine.url(), KEY).whoami();
    ADD_FAILURE() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.response().status, 500);
    EXPECT_EQ(e.response().body.size(), ERROR_BODY_BYTES);
  }
}

TEST(HttpClientWire, TheDeadlineBoundsTheWholeRequest) {
  // An engine that trickles a byte every 20 ms never lets a single wait time out.
  RawEngine engine({[](int fd) {
    RawEngine::read_request(fd);
    RawEngine::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 1000 && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }});
  const auto start = std::chrono::steady_clock::now();
  HttpClient client(engine.url(), KEY, {.deadline = core::monotonic_seconds() + 0.3});
  try {
    client.whoami();
    ADD_FAILURE() << "no error";
  } catch (const ReadTimeout& e) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 2.0);
    EXPECT_LE(*e.request()->timeout.read, 0.3);
    EXPECT_TRUE(e.sent());
  }
}

TEST(HttpClientWire, NothingIsSentPastTheDeadline) {
  RawEngine engine({RawEngine::answer(ok("{}"))});
  HttpClient client(engine.url(), KEY, {.deadline = core::monotonic_seconds() - 1});
  try {
    client.whoami();
    ADD_FAILURE() << "no error";
  } catch (const ConnectTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "GET /v1/whoami: connect timeout (0 s)");
    EXPECT_FALSE(e.sent());
  }
  EXPECT_FALSE(engine.waiting());
  EXPECT_EQ(engine.accepted(), 0);
}

TEST(HttpClientWire, ASuccessBodyIsNeverHeldWhole) {
#ifdef TESSEL_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer's operator new takes the place of the counting one";
#endif
  // About 10 MB: 10,000 strings of 1,000 bytes, written a string at a time.
  const std::string item = '"' + std::string(998, 'x') + "\", ";
  constexpr std::size_t ITEMS = 10000;
  const std::size_t size = 1 + ITEMS * item.size() + 2;
  RawEngine engine({[&](int fd) {
    RawEngine::read_request(fd);
    RawEngine::write_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n[");
    for (std::size_t i = 0; i < ITEMS; ++i) RawEngine::write_all(fd, item);
    RawEngine::write_all(fd, "0]");
  }});
  HttpClient client(engine.url(), KEY);
  const std::size_t before = live_bytes;
  peak_bytes = before;
  const Json value = client.whoami();
  const std::size_t tree = live_bytes - before, peak = peak_bytes - before;
  EXPECT_EQ(value.size(), ITEMS + 1);
  // With the body held until the tree is built the peak would be tree + 10 MB.
  EXPECT_LT(peak, tree + size / 4) << "tree " << tree << " bytes, peak " << peak << " bytes";
}

TEST(HttpClientConstruction, RefusesBadSettings) {
  const std::string bad_url =
      "the engine URL must have the form http://host:port or http://host:port/prefix";
  struct Case {
    std::string_view name;
    std::string url;
    std::string key;
    HttpClientOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"https, which is not served",
       "https://127.0.0.1:8765",
       KEY,
       {},
       bad_url + " \u2014 only http:// is served, not https://"},
      {"https in capitals",
       "HTTPS://tessel.local:8765/api",
       KEY,
       {},
       bad_url + " \u2014 only http:// is served, not https://"},
      {"no port", "http://localhost", KEY, {}, bad_url},
      {"port zero", "http://localhost:0", KEY, {}, bad_url},
      {"port too large", "http://localhost:65536", KEY, {}, bad_url},
      {"user info", "http://user:tsk_x@localhost:8765", KEY, {}, bad_url},
      {"query", "http://localhost:8765/api?x=1", KEY, {}, bad_url},
      {"fragment", "http://localhost:8765#x", KEY, {}, bad_url},
      {"blank in the prefix", "http://localhost:8765/a b", KEY, {}, bad_url},
      {"final line feed", "http://localhost:8765\n", KEY, {}, bad_url},
      {"other scheme", "ftp://localhost:8765", KEY, {}, bad_url},
      {"key with a line break",
       "http://localhost:8765",
       "tsk_a\r\nX-Evil: 1",
       {},
       "the API key must not hold control characters"},
      {"zero read timeout",
       "http://localhost:8765",
       KEY,
       {.read_timeout = 0},
       "the engine client's read timeout must be a positive number of seconds"},
      {"negative connect timeout",
       "http://localhost:8765",
       KEY,
       {.connect_timeout = -1},
       "the engine client's connect timeout must be a positive number of seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      HttpClient client(c.url, c.key, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_NO_THROW(HttpClient("http://[::1]:8765/api/", KEY));
  EXPECT_NO_THROW(HttpClient("http://tessel.local:1", ""));
}

TEST(ParseBaseUrl, TakesTheUrlApart) {
  struct Case {
    std::string_view name;
    std::string url;
    BaseUrl want;
  };
  const Case cases[] = {
      {"host and port", "http://127.0.0.1:4319", {"127.0.0.1", 4319, "http://127.0.0.1:4319", ""}},
      {"prefix with final slashes",
       "http://tessel.local:1/api/v2//",
       {"tessel.local", 1, "http://tessel.local:1", "/api/v2"}},
      {"IPv6 host", "http://[::1]:65535/", {"::1", 65535, "http://[::1]:65535", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_base_url(c.url), c.want);
  }
  // The refusals are those of HttpClientConstruction.RefusesBadSettings.
  EXPECT_THROW(parse_base_url("http://127.0.0.1:4319?key=tsk_x"), ValueError);
}

TEST(EncodeSegment, EverythingButUnreserved) {
  EXPECT_EQ(detail::encode_segment("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(detail::encode_segment("a/b?c#d%e f+é"), "a%2Fb%3Fc%23d%25e%20f%2B%C3%A9");
  EXPECT_EQ(detail::encode_segment("."), "%2E");
  EXPECT_EQ(detail::encode_segment("..."), "...");
}

}  // namespace
}  // namespace tessel::engine

#ifndef TESSEL_THREAD_SANITIZER  // its runtime defines these
void* operator new(std::size_t n) { return tessel::engine::counted_new(n); }
void* operator new[](std::size_t n) { return tessel::engine::counted_new(n); }
void operator delete(void* p) noexcept { tessel::engine::counted_delete(p); }
void operator delete[](void* p) noexcept { tessel::engine::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { tessel::engine::counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { tessel::engine::counted_delete(p); }
#endif
