// The command line; the start-up on a clock of its own, and its stderr lines
// through the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capabilities/capabilities.hpp"
#include "export/export.hpp"
#include "launcher/options.hpp"
#include "launcher/startup.hpp"
#include "support/fake_client.hpp"
#include "support/raw_engine.hpp"

namespace tessel::launcher {
namespace {

// ---- the command line -----------------------------------------------------------

// An environment of the given variables only.
export_::Env env_of(std::map<std::string, std::string, std::less<>> vars) {
  // The lambda owns the map, so the Env stays valid after the caller's map is gone. The
  // transparent std::less<> lets find() take the string_view without building a string.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    // A missing name gives nullopt, while a blank value is returned as it is. The case with a
    // blank docs canvas needs that difference, since the parser itself has to treat " \t" as no
    // setting.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CommandLine, ReadsTheOptionsAndTheEnvironment) {
  const Options defaults{.engine = {"127.0.0.1", 4319, "http://127.0.0.1:4319", ""}};
  // Starts from a copy of the defaults, so a case states just what differs. The whole Options is
  // compared later, and a setting that changed by accident fails the case as well.
  const auto with = [&](const std::function<void(Options&)>& change) {
    Options o = defaults;
    change(o);
    return o;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    Options want;
  };
  const Case cases[] = {
      {"nothing given", {}, {}, defaults},
      {"every setting",
       {"--profile", "compact", "--readonly", "--strict", "--tool-concurrency", "3", "--name", "t",
        "--engine-url", "http://[::1]:9/api/", "--docs-canvas", "team"},
       {},
       {.profile = core::Profile::compact,
        .readonly = true,
        .strict = true,
        .tool_concurrency = 3,
        .name = "t",
        .engine_url = "http://[::1]:9/api/",
        .engine = {"::1", 9, "http://[::1]:9", "/api"},
        .docs_canvas = "team"}},
      {"the key and the docs canvas from the environment",
       {},
       {{"TESSEL_API_KEY", "tsk_k"}, {"TESSEL_DOCS_CANVAS", "team"}},
       with([](Options& o) {
         o.api_key = "tsk_k";
         o.docs_canvas = "team";
       })},
      {"a blank docs canvas in the environment is no setting",
       {},
       {{"TESSEL_DOCS_CANVAS", " \t"}},
       defaults},
      {"the option wins over the environment",
       {"--docs-canvas", "mine"},
       {{"TESSEL_DOCS_CANVAS", "team"}},
       with([](Options& o) { o.docs_canvas = "mine"; })},
      {"an action", {"--export-check"}, {}, with([](Options& o) { o.export_check = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser expects the program name first, as in argv; without it the first real option
    // would be taken for the name.
    std::vector<std::string> args = {"tessel-mcp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = parse_command_line(args, env_of(c.env));
    // This has to stop the test on a mismatch, because the std::get<Options> after it would throw.
    // The streamed std::get<Exit> is evaluated only when the assertion fails, which is when the
    // variant does hold an Exit.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<Exit>(parsed).err;
    EXPECT_EQ(std::get<Options>(parsed), c.want);
  }
}

// The parser returns an Exit instead of ending the process, so status and both texts can be
// compared here. A version request also ends this way, with status 0 and its text in `out` rather
// than `err`.
TEST(CommandLine, EndsRunsThatCannotStart) {
  // Usage errors share status 2 and the hint at --help. The malformed engine URL is written out in
  // full below because its message has no such hint; it also leaves out the URL given, whose query
  // holds a key.
  const auto bad = [](const std::string& what) {
    return Exit{.status = 2,
                .err = "tessel-mcp: " + what + "\nRun 'tessel-mcp --help' for the options.\n"};
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Exit want;
  };
  const Case cases[] = {
      {"version", {"--version"}, {.status = 0, .out = "tessel-mcp " TESSEL_VERSION "\n"}},
      {"an unknown option", {"--bogus"}, bad("The following argument was not expected: --bogus")},
      {"an unknown profile",
       {"--profile", "huge"},
       bad("--profile: huge not in {full,lean,compact}")},
      {"two actions", {"--manifest", "--instructions"}, bad("--manifest excludes --instructions")},
      {"nothing after '=', which would take the next argument as the value",
       {"--docs-canvas=", "--instructions"},
       bad("--docs-canvas: a value is required after '='")},
      {"a blank docs canvas",
       {"--docs-canvas", "  "},
       bad("--docs-canvas: the canvas name is blank")},
      {"a malformed engine URL",
       {"--engine-url", "http://127.0.0.1:4319?key=tsk_x"},
       {.status = 2,
        .err = "tessel-mcp: --engine-url: the engine URL must have the form http://host:port or "
               "http://host:port/prefix\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"tessel-mcp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The empty environment keeps variables of the machine running the tests out of the result.
    const auto parsed = parse_command_line(args, env_of({}));
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    EXPECT_EQ(std::get<Exit>(parsed), c.want);
  }
  // Only the opening of the help text is compared, so the wording of single options can change
  // without touching this test.
  const auto help = parse_command_line({"tessel-mcp", "--help"}, env_of({}));
  ASSERT_TRUE(std::holds_alternative<Exit>(help));
  EXPECT_EQ(std::get<Exit>(help).status, 0);
  EXPECT_EQ(std::get<Exit>(help).err, "");
  EXPECT_TRUE(std::get<Exit>(help).out.starts_with("tessel-mcp: the MCP server"));
}

// ---- the start-up -------------------------------------------------------------------

// A start-up against a scripted engine on a clock of its own. Each request takes
// the seconds the script gives it, and like an HttpClient's it ends at the
// deadline of its client with a timeout.
class StartupTest : public ::testing::Test {
 public:
  // Far from zero, so that a point in time cannot pass for a duration: a deadline is T0 plus the
  // start-up time, and code that mixed the two up would be off by 1000 seconds.
  static constexpr double T0 = 1000.0;
  static constexpr const char* ORIGIN = "http://127.0.0.1:4319";

  // Both lambdas capture the fixture, so the options are usable only while it lives. They also
  // make the fake clock the one source of time for the start-up.
  StartupOptions options() {
    return {.origin = ORIGIN,
            .docs_canvas = "docs",
            .make_client =
                [this](const engine::HttpClientOptions& o) {
                  // Recorded before the client is handed out, because takes() reads the deadline
                  // of the newest entry as soon as a request is made.
                  made_.push_back(o);
                  return engine_.with_canvas(o.canvas);
                },
            .clock = [this] { return now_; }};
  }

  // A request of `seconds` that answers `value` unless the deadline comes first.
  Json takes(double seconds, Json value) {
    // The newest client is taken to be the one asking, which holds because the docs client is made
    // after the probe is done. The deadline must be set, as an empty optional may not be
    // dereferenced.
    const double deadline = *made_.back().deadline;
    // Checked before the duration: a request of zero seconds made exactly at the deadline would
    // pass the test below, since now_ + 0 is not greater than the deadline.
    if (now_ >= deadline) throw engine::ConnectTimeout("no connection within 0 s");
    // The clock moves to the deadline and no further. A request of 100 seconds therefore costs
    // just the time that was left, and one that would end exactly at the deadline still gets its
    // answer.
    if (now_ + seconds > deadline) {
      now_ = deadline;
      throw engine::ReadTimeout("no answer in time");
    }
    now_ += seconds;
    return value;
  }

  // Every request takes `seconds`: the key lookup answers `who`, the probe's page
  // list no page, the docs canvas `docs` pages that are no doc.
  void engine_of(double seconds, Json who, int docs = 0) {
    // The handlers run after engine_of has returned, so they copy `seconds`, `who` and `docs`;
    // references to these parameters would dangle.
    engine_.script().whoami = [=, this] { return takes(seconds, who); };
    engine_.script().list_pages = [=, this](const engine::ListPagesOptions& o) {
      Json rows = Json::array();
      // The limit tells the two readers apart. A list asked for with limit 1 comes back empty, and
      // a larger limit gets `docs` rows, so the same script serves the probe and the docs scan.
      for (int i = 0; o.limit > 1 && i < docs; ++i)
        rows.push_back({{"page_id", std::to_string(i)}});
      return takes(seconds, {{"pages", rows}, {"has_more", false}});
    };
    engine_.script().get_page = [=, this](const std::string& id) {
      // A page without blocks is no doc, yet reading it costs a request. That is how ten pages at
      // a second each use up the time of the scan.
      return takes(seconds, {{"page_id", id}, {"title", "Not a doc"}, {"blocks", Json::array()}});
    };
  }

  // Seconds on the fake clock. Nothing moves it but the scripted requests and the tests, so no
  // test waits in real time.
  double now_ = T0;
  testing::FakeClient engine_;
  // The options of the clients in the order they were made: the probe's first, then those of the
  // docs read if there is one.
  std::vector<engine::HttpClientOptions> made_;
};

TEST_F(StartupTest, ProbeAndDocsReadStayWithinTheStartupTime) {
  // One absolute deadline for both clients, so the time the probe uses comes off what the docs
  // read has left.
  const double limit = T0 + STARTUP_SECONDS;
  const engine::HttpClientOptions probe{
      .connect_timeout = 2.0, .write_timeout = 5.0, .read_timeout = 5.0, .deadline = limit};
  // The single timeouts of the docs client are as long as the whole start-up, which leaves the
  // shared deadline as the limit that takes effect. The probe has shorter ones of its own.
  const engine::HttpClientOptions docs{.connect_timeout = STARTUP_SECONDS,
                                       .write_timeout = STARTUP_SECONDS,
                                       .read_timeout = STARTUP_SECONDS,
                                       .deadline = limit,
                                       .canvas = "docs"};
  // Compares field by field and leaves out the clock and the resolver, since function objects
  // cannot be compared. The clock is checked below by calling it.
  const auto same = [](const engine::HttpClientOptions& a, const engine::HttpClientOptions& b) {
    return a.connect_timeout == b.connect_timeout && a.write_timeout == b.write_timeout &&
           a.read_timeout == b.read_timeout && a.deadline == b.deadline && a.canvas == b.canvas &&
           a.docs_canvas == b.docs_canvas && a.max_answer_bytes == b.max_answer_bytes;
  };
  const refresh::StandingDocs timed_out = {.error = "the engine did not answer in time"};
  struct Case {
    std::string_view name;
    double seconds;  // of each request
    int docs;        // pages on the docs canvas
    std::string source;
    // Set only if the key lookup itself fails. In the four-second case the lookup is answered and
    // the next request is cut, so the source is "undecided" and there is no line to print.
    std::optional<std::string> fail_open;
    // An empty list without an error means the canvas was read and holds no doc. A missing list
    // with an error means it was not read in full. With a second per request, the key lookup and
    // the page list leave the 4 s named in the last case.
    refresh::StandingDocs standing;
    double ends;  // the clock when the start-up returns
  };
  const Case cases[] = {
      {"an engine that answers at once",
       0,
       0,
       "probe",
       std::nullopt,
       {std::vector<refresh::DocInfo>{}, std::nullopt},
       T0},
      {"an engine that answers in four seconds: the probe is cut, no time is left for the docs", 4,
       0, "undecided", std::nullopt, timed_out, T0 + STARTUP_SECONDS},
      {"an engine that never answers in time", 100, 0, "fail-open",
       "tessel-mcp: fail-open: the engine did not answer in time", timed_out, T0 + STARTUP_SECONDS},
      {"a second a request: the docs scan gets the four seconds that are left",
       1,
       10,
       "probe",
       std::nullopt,
       {std::nullopt, "the docs canvas was not read in full within 4 s"},
       T0 + STARTUP_SECONDS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock and the record have to start afresh for each case; otherwise the deadline would
    // move on and made_[0] would still be the probe of the first case.
    now_ = T0;
    made_.clear();
    engine_of(c.seconds, Json::object(), c.docs);
    const Startup s = start_up(options());
    EXPECT_EQ(s.caps.source, c.source);
    EXPECT_EQ(s.fail_open, c.fail_open);
    // True in all four cases: a docs read that failed or ran out of time is reported in `standing`
    // and does not switch the docs off.
    EXPECT_TRUE(s.docs);
    EXPECT_EQ(s.standing, c.standing);
    // Exact comparison of doubles works here because takes() assigns the deadline itself when time
    // runs out, instead of adding up to it.
    EXPECT_EQ(now_, c.ends);
    ASSERT_EQ(made_.size(), 2u);
    EXPECT_TRUE(same(made_[0], probe));
    EXPECT_TRUE(same(made_[1], docs));
    // Both clients measure their limits on the start-up's clock.
    EXPECT_EQ(made_[0].clock(), now_);
    EXPECT_EQ(made_[1].clock(), now_);
  }
}

// The lines are built from the type of the error, its status and the address. The "x" each error
// carries as its message, and the detail in the 401 body, must not show up in them.
TEST_F(StartupTest, SaysWhyTheProbeFailedOpen) {
  struct Case {
    std::string_view name;
    std::function<void()> fail;
    std::string line;
  };
  const Case cases[] = {
      {"key rejected",
       [] { throw engine::StatusError("x", {.status = 401, .body = R"({"detail": "no"})"}); },
       "tessel-mcp: fail-open: the engine rejected the API key (HTTP 401)"},
      {"other status", [] { throw engine::StatusError("x", {.status = 503}); },
       "tessel-mcp: fail-open: the engine answered HTTP 503"},
      {"not reachable", [] { throw engine::ConnectError("x"); },
       "tessel-mcp: fail-open: the engine is not reachable at http://127.0.0.1:4319"},
      {"a host name that does not resolve",
       [] { throw engine::ConnectError("x", {}, engine::Breakage::unresolved, "tessel.lan"); },
       "tessel-mcp: fail-open: the host name 'tessel.lan' cannot be resolved"},
      {"timed out", [] { throw engine::ReadTimeout("x"); },
       "tessel-mcp: fail-open: the engine did not answer in time"},
      {"connection broke",
       [] { throw engine::TransportError("x", {}, true, engine::Breakage::reset); },
       "tessel-mcp: fail-open: the connection was reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_of(0, Json::object());
    // Replaces only the key lookup that engine_of has just set. Each `fail` throws, so the return
    // merely gives the lambda its type. Capturing `c` by reference is enough because start_up is
    // done before the iteration ends.
    engine_.script().whoami = [&]() -> Json {
      c.fail();
      return nullptr;
    };
    const Startup s = start_up(options());
    // Failing open means the default capabilities, whatever the error was.
    EXPECT_EQ(s.caps, capabilities::Capabilities{});
    EXPECT_EQ(s.fail_open, c.line);
  }
}

// The engine clients of the start-up itself, over a resolver that never answers.
TEST_F(StartupTest, ALookupThatNeverAnswersKeepsToTheStartupTime) {
  // A lookup that stays pending. Each wait moves the fixture's clock by the full time asked for,
  // so the start-up sees its time run out while the test takes no real time.
  struct Silent : engine::NameLookup {
    explicit Silent(double& now) : now_(now) {}
    State wait(double seconds) override {
      now_ += seconds;
      return State::pending;
    }
    const addrinfo* addresses() const override { return nullptr; }
    double& now_;
  };
  StartupOptions o = options();
  // Puts real HttpClients in place of the scripted ones. The options come by value so that the
  // resolver can be added, while the deadline and clock set by the start-up stay in force.
  o.make_client = [this](engine::HttpClientOptions c) {
    c.resolver = [this](const std::string&, int) { return std::make_unique<Silent>(now_); };
    return std::make_shared<engine::HttpClient>("http://tessel.lan:4319", "", c);
  };
  const Startup s = start_up(o);
  EXPECT_EQ(s.fail_open, "tessel-mcp: fail-open: the engine did not answer in time");
  EXPECT_EQ(s.standing, (refresh::StandingDocs{.error = "the engine did not answer in time"}));
  // Compared with a tolerance because the clock is now the sum of many possible waits, and adding
  // doubles can round.
  EXPECT_NEAR(now_, T0 + STARTUP_SECONDS, 1e-6);
}

TEST_F(StartupTest, ReadsNoDocsWhereTheConnectionShowsNone) {
  // Already absent when the start-up begins, in both cases. With the lean profile the set comes
  // back unchanged; an engine without pages adds the names that need them.
  const NameSet sync = {"tessel_docs_export"};
  NameSet no_pages = capabilities::NEEDS_PAGES();
  no_pages.insert(sync.begin(), sync.end());
  struct Case {
    std::string_view name;
    core::Profile profile;
    Json who;
    NameSet absent;
  };
  const Case cases[] = {
      {"lean", core::Profile::lean, Json::object(), sync},
      {"an engine that serves no pages",
       core::Profile::full,
       {{"capabilities", {"graph"}}},
       no_pages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made_.clear();
    // Three pages are there to be read, so a docs read that did happen would not go unnoticed
    // merely for lack of content.
    engine_of(0, c.who, 3);
    StartupOptions o = options();
    o.profile = c.profile;
    o.absent = sync;
    const Startup s = start_up(o);
    EXPECT_EQ(s.absent, c.absent);
    EXPECT_FALSE(s.docs);
    // Nothing at all, neither a list nor an error: the read was not tried, which differs from one
    // that failed.
    EXPECT_EQ(s.standing, std::nullopt);
    EXPECT_EQ(made_.size(), 1u);  // the probe's client alone
  }
}

// tessel-mcp started against `url` with `key`: its stderr until it exits after
// stdin closes, which it is given once the status line appeared.
std::string start(const std::string& url, const std::string& key) {
  // The test keeps in[1] to write and err[0] to read; the child gets the other two ends.
  int in[2], err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) ADD_FAILURE() << "pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The actions run in the order they were added, so these closes must follow the dup2 calls. A
  // copy of in[1] left open in the child would keep its own stdin from ever reaching the end of
  // input.
  for (int fd : {in[0], in[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string binary = TESSEL_BINARY, flag = "--engine-url", env = "TESSEL_API_KEY=" + key;
  char* argv[] = {binary.data(), flag.data(), const_cast<char*>(url.c_str()), nullptr};
  // The key is the child's whole environment, so a TESSEL_DOCS_CANVAS set on the machine cannot
  // change the output.
  char* envp[] = {env.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, TESSEL_BINARY, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  std::string out;
  bool open_in = true;
  char buf[4096];
  // The test has closed its copy of err[1], so read returns 0 once the child's end is gone, and
  // that ends the loop.
  for (bool open = true; open;) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;  // a hung start-up fails below
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    open = n > 0;
    // Searched in everything read so far, because one read may end in the middle of the status
    // line. The flag makes sure in[1] is closed once; a second close could hit a descriptor number
    // already reused.
    if (open_in && out.find(" · via ") != std::string::npos) {
      ::close(in[1]);  // end of input: the server exits
      open_in = false;
    }
  }
  // Reached with the pipe still open when the child ended or hung before its status line. The kill
  // after it stops a server that is still running, and waitpid then collects the child.
  if (open_in) ::close(in[1]);
  ::close(err[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Comparing the whole output shows that neither key appears in any part of it. One key has the
// tsk_ prefix and a dot, the other has neither.
TEST(Startup, TheStderrLinesNeverShowTheKey) {
  using testing::RawEngine;
  for (const std::string key : {"AUDIT-PLAINKEY-9d1e", "tsk_AUDIT-second.third"}) {
    SCOPED_TRACE(key);
    // The key is rejected, yet the status line expected below says "pages served": after failing
    // open the server goes by the default capabilities.
    RawEngine engine(std::vector<RawEngine::Handler>(3, RawEngine::rejecting_the_key()));
    EXPECT_EQ(start(engine.url(), key),
              "tessel-mcp " TESSEL_VERSION
              " · profile full · pages served · via fail-open\n"
              "tessel-mcp: fail-open: the engine rejected the API key (HTTP 401)\n");
  }
}

}  // namespace
}  // namespace tessel::launcher
