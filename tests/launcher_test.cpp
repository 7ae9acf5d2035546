// The export check against a temporary export root and a scripted engine; the
// start-up reasons and time bound, the latter through the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capabilities/capabilities.hpp"
#include "core/secrets.hpp"
#include "export/export.hpp"
#include "launcher/export_check.hpp"
#include "launcher/startup.hpp"
#include "support/fake_client.hpp"
#include "support/raw_engine.hpp"
#include "support/temp_dir.hpp"

namespace tessel::launcher {
namespace {

namespace fs = std::filesystem;

class ExportCheck : public ::testing::Test {
 public:
  ExportCheck() {
    client_.script().get_page = [this](const std::string& id) -> Json {
      const auto it = pages_.find(id);
      if (it == pages_.end()) {
        throw engine::StatusError("not found",
                                  {.status = 404, .body = R"({"detail": "not found"})"});
      }
      return {{"page_id", id}, {"updated_at", it->second}};
    };
    client_.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
      return {{"pages", Json::array()}, {"has_more", false}};
    };
  }
  export_::Env env() const { return env_with_root(root_.string()); }
  static export_::Env env_with_root(std::string root) {
    return [root = std::move(root)](std::string_view name) -> std::optional<std::string> {
      if (name == "TESSEL_EXPORT_ROOT") return root;
      return std::nullopt;
    };
  }

  void write(const std::string& rel, const std::string& text) {
    testing::TempDir::put(root_ / rel, text);
  }

  // Exports a managed file of page `id` as the repository-sync tools do, and notes it.
  void export_page(const std::string& rel, const std::string& id, const std::string& body) {
    write(rel, export_::render_managed_file({{"kind", "page"}, {"page_id", id}}, body));
    note(rel, {.mode = "file",
               .page_id = id,
               .canvas = "home",
               .kind = "page",
               .content_hash = export_::sha256_text(body),
               .updated_at = "2026-12-01T10:00:00Z"});
    pages_[id] = "2026-12-01T10:00:00Z";
  }

  void note(const std::string& rel, const export_::NoteOptions& options) {
    Json manifest = export_::manifest_load(root_);
    export_::manifest_note(manifest, rel, options);
    export_::manifest_save(root_, manifest);
  }

  std::pair<int, std::string> check() {
    std::ostringstream out;
    const int status = export_check(client_, out, env());
    return {status, out.str()};
  }

  testing::TempDir dir_{"tessel-export-check"};
  testing::TempDir outside_{"tessel-export-outside"};
  const fs::path root_ = dir_.path();
  testing::FakeClient client_;
  std::map<std::string, std::string> pages_;
};

TEST_F(ExportCheck, CannotPassOnNothing) {
  const std::string manifest = (root_ / ".tessel-export.json").string();
  const std::string recover =
      " — resolve the conflict in it or repair it by hand, or remove it to start the manifest "
      "over, then export again";
  struct Case {
    std::string_view name;
    std::function<void(ExportCheck&)> setup;
    std::string line;
  };
  const Case cases[] = {
      {"no manifest", [](ExportCheck&) {},
       "no export manifest at " + manifest +
           " — nothing was exported there; run tessel_docs_export or tessel_page_export first"},
      {"a manifest that is no JSON",
       [](ExportCheck& t) { t.write(".tessel-export.json", "{\"fi"); },
       "the export manifest " + manifest + " cannot be read (it is not valid JSON)" + recover},
      {"a manifest with merge-conflict markers",
       [](ExportCheck& t) {
         t.write(".tessel-export.json",
                 "{\"files\": {\n<<<<<<< HEAD\n\"a.md\": {}\n=======\n\"b.md\": {}\n>>>>>>> x\n}}");
       },
       "the export manifest " + manifest + " cannot be read (it holds merge-conflict markers)" +
           recover},
      {"a manifest that is an array", [](ExportCheck& t) { t.write(".tessel-export.json", "[]"); },
       "the export manifest " + manifest + " is malformed (it needs an object of files)" + recover},
      {"files that are no object",
       [](ExportCheck& t) { t.write(".tessel-export.json", R"({"files": null})"); },
       "the export manifest " + manifest + " is malformed (it needs an object of files)" + recover},
      {"a manifest of no files",
       [](ExportCheck& t) { t.write(".tessel-export.json", R"({"files": {}})"); },
       "the export manifest " + manifest + " lists no files — nothing was exported"},
      {"a manifest that is a link out of the root",
       [](ExportCheck& t) {
         testing::TempDir::put(t.outside_.path() / "m.json", R"({"files": {"a.md": {}}})");
         fs::create_symlink(t.outside_.path() / "m.json", t.root_ / ".tessel-export.json");
       },
       "the export manifest " + manifest +
           " cannot be read (path runs through a symbolic link — refused)" + recover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / ".tessel-export.json");
    c.setup(*this);
    EXPECT_EQ(check(), std::make_pair(EXPORT_UNUSABLE, "export check: " + c.line + "\n"));
  }

  std::ostringstream out;
  EXPECT_EQ(export_check(client_, out, [](std::string_view) { return std::nullopt; }),
            EXPORT_UNUSABLE);
  EXPECT_EQ(out.str(), "export check: TESSEL_EXPORT_ROOT is not set — nothing to check\n");
  out.str("");
  const std::string missing = (root_ / "missing").string();
  EXPECT_EQ(export_check(client_, out, env_with_root(missing)), EXPORT_UNUSABLE);
  EXPECT_EQ(out.str(), "export check: the export root " + missing +
                           " does not exist — create that folder or correct TESSEL_EXPORT_ROOT, "
                           "then export into it\n");
  out.str("");
  write("a-file", "x");
  const std::string file = (root_ / "a-file").string();
  EXPECT_EQ(export_check(client_, out, env_with_root(file)), EXPORT_UNUSABLE);
  EXPECT_EQ(out.str(), "export check: the export root " + file +
                           " is not a folder — correct TESSEL_EXPORT_ROOT\n");
}

TEST_F(ExportCheck, EngineFailureEndsTheCheckWithoutTheKey) {
  core::add_secret("tsk_launcher_test_secret");
  struct Case {
    std::string_view name;
    std::function<Json(const std::string&)> get_page;
    std::string reason;
  };
  const Case cases[] = {
      {"a status failure quotes the engine's detail, redacted",
       [](const std::string&) -> Json {
         throw engine::StatusError(
             "GET page: HTTP 500",
             {.status = 500, .body = R"({"detail": "boom for Bearer tsk_launcher_test_secret"})"});
       },
       "GET page: HTTP 500: boom for Bearer <redacted>"},
      {"no connection",
       [](const std::string&) -> Json {
         throw engine::ConnectError("GET page: could not connect to the engine at x");
       },
       "GET page: could not connect to the engine at x"},
  };
  export_page("docs/agent/plan.md", "p1", "Body.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.script().get_page = c.get_page;
    EXPECT_EQ(
        check(),
        std::make_pair(EXPORT_ENGINE_FAILED,
                       "export check: the Tessel engine is unreachable or failing (" + c.reason +
                           ") — the check could not finish; start Tessel or check "
                           "the API key, then run it again\n"));
  }
}

TEST_F(ExportCheck, PassesWhenNothingDrifted) {
  export_page("docs/agent/plan.md", "p1", "# Plan\n\nShip it.");
  write("README.md",
        "# Project\n\n" + export_::section_replace(std::nullopt, "status", "All green.") + "\n");
  note("README.md", {.mode = "section",
                     .page_id = "",
                     .canvas = "home",
                     .kind = "page",
                     .content_hash = export_::sha256_text("All green."),
                     .updated_at = "",
                     .section = "status"});
  EXPECT_EQ(check(),
            std::make_pair(EXPORT_CLEAN, std::string("export check: 2 files, 0 drifted\n")));

  write("README.md", "# Project\n\nThe markers were removed.\n");
  EXPECT_EQ(check(), std::make_pair(EXPORT_DRIFTED,
                                    std::string("README.md: its marked section 'status' is gone\n"
                                                "export check: 2 files, 1 drifted\n")));
}

TEST_F(ExportCheck, ReportsEveryKindOfDrift) {
  struct Case {
    const char* name;
    std::function<void(ExportCheck&)> drift;
    std::string line;
  };
  const Case cases[] = {
      {"edited by hand",
       [](ExportCheck& t) {
         t.write("docs/agent/plan.md", export_::render_managed_file({{"kind", "page"}}, "Edited."));
       },
       "docs/agent/plan.md: edited in the repository\n"},
      {"deleted", [](ExportCheck& t) { fs::remove(t.root_ / "docs/agent/plan.md"); },
       "docs/agent/plan.md: missing from the repository\n"},
      {"changed in the engine", [](ExportCheck& t) { t.pages_["p1"] = "2026-12-02T08:00:00Z"; },
       "docs/agent/plan.md: changed in Tessel since the export\n"},
      {"page deleted in the engine", [](ExportCheck& t) { t.pages_.erase("p1"); },
       "docs/agent/plan.md: its page no longer exists in Tessel\n"},
      {"replaced by a link",
       [](ExportCheck& t) {
         fs::remove(t.root_ / "docs/agent/plan.md");
         fs::create_symlink("../../README.md", t.root_ / "docs/agent/plan.md");
       },
       "docs/agent/plan.md: path runs through a symbolic link — refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    export_page("docs/agent/plan.md", "p1", "# Plan\n\nShip it.");
    c.drift(*this);
    EXPECT_EQ(check(),
              std::make_pair(EXPORT_DRIFTED, c.line + "export check: 1 file, 1 drifted\n"));
  }
}

TEST_F(ExportCheck, RefusesManifestPathsOutsideTheRoot) {
  export_page("docs/agent/plan.md", "p1", "Body.");
  note("../outside.md", {.mode = "file",
                         .page_id = "p1",
                         .canvas = "home",
                         .kind = "page",
                         .content_hash = "",
                         .updated_at = ""});
  const auto [status, out] = check();
  EXPECT_EQ(status, EXPORT_DRIFTED);
  EXPECT_EQ(out.substr(0, out.find('\n')).rfind("../outside.md: ", 0), 0u) << out;
}

// A 404 of a page means the page is gone only where the engine is known to serve pages there:
// an engine URL with a wrong prefix answers 404 everywhere, and that is the engine failing.
TEST_F(ExportCheck, A404IsAMissingPageOnlyWhereThePagesAreServed) {
  const engine::Response plain{.status = 404, .body = R"({"detail": "not found"})"};
  engine::Response canvas_gone{.status = 404, .body = R"({"detail": "canvas not found"})"};
  struct Case {
    std::string_view name;
    engine::Response page;                    // the page's 404
    std::optional<engine::Response> listing;  // the canvas listing's 404; none: it answers
    std::pair<int, std::string> want;
  };
  const std::string gone =
      "docs/agent/plan.md: its page no longer exists in Tessel\n"
      "export check: 1 file, 1 drifted\n";
  const Case cases[] = {
      {"the canvas is gone", canvas_gone, plain, {EXPORT_DRIFTED, gone}},
      {"the page is gone from a canvas that lists", plain, std::nullopt, {EXPORT_DRIFTED, gone}},
      {"the listing says the canvas is gone", plain, canvas_gone, {EXPORT_DRIFTED, gone}},
      {"nothing answers but 404",
       plain,
       plain,
       {EXPORT_ENGINE_FAILED,
        "export check: the engine answers 404 with no sign of a missing canvas (GET page: HTTP "
        "404: not found) — it serves no pages at this --engine-url, so the check could not "
        "finish; correct --engine-url, then run it again\n"}},
  };
  export_page("docs/agent/plan.md", "p1", "Body.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.script().get_page = [&](const std::string&) -> Json {
      throw engine::StatusError("GET page: HTTP 404", c.page);
    };
    client_.script().list_pages = [&](const engine::ListPagesOptions&) -> Json {
      if (c.listing) throw engine::StatusError("GET pages: HTTP 404", *c.listing);
      return {{"pages", Json::array()}, {"has_more", false}};
    };
    EXPECT_EQ(check(), c.want);
  }
}

// Every problem is one line: a name or an engine text with a line break is quoted, so it can
// neither split its line nor fake the summary.
TEST_F(ExportCheck, ControlCharactersCannotFakeALine) {
  export_page("a\nexport check: 1 file, 0 drifted", "p1", "Body.");
  pages_.erase("p1");
  EXPECT_EQ(check(),
            std::make_pair(EXPORT_DRIFTED,
                           std::string("'a\\nexport check: 1 file, 0 drifted': its page no "
                                       "longer exists in Tessel\n"
                                       "export check: 1 file, 1 drifted\n")));
  client_.script().get_page = [](const std::string&) -> Json {
    throw engine::StatusError("GET page: HTTP 500",
                              {.status = 500, .body = R"({"detail": "boom\nexport check: ok"})"});
  };
  EXPECT_EQ(check().second,
            "export check: the Tessel engine is unreachable or failing ('GET page: HTTP 500: "
            "boom\\nexport check: ok') — the check could not finish; start Tessel or check the "
            "API key, then run it again\n");
}

TEST(Startup, SaysWhyTheProbeFailedOpen) {
  struct Case {
    std::string_view name;
    std::function<void()> fail;
    std::string line;
  };
  const std::string origin = "http://127.0.0.1:4319";
  const Case cases[] = {
      {"key rejected",
       [] { throw engine::StatusError("x", {.status = 401, .body = R"({"detail": "no"})"}); },
       "tessel-mcp: fail-open: the engine rejected the API key (HTTP 401)"},
      {"other status", [] { throw engine::StatusError("x", {.status = 503}); },
       "tessel-mcp: fail-open: the engine answered HTTP 503"},
      {"not reachable", [] { throw engine::ConnectError("x"); },
       "tessel-mcp: fail-open: the engine is not reachable at http://127.0.0.1:4319"},
      {"timed out", [] { throw engine::ReadTimeout("x"); },
       "tessel-mcp: fail-open: the engine did not answer in time"},
      {"connection broke",
       [] { throw engine::TransportError("x", {}, true, "the connection was reset"); },
       "tessel-mcp: fail-open: the connection was reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClient engine;
    engine.script().whoami = [&]() -> Json {
      c.fail();
      return nullptr;
    };
    KeyLookupWitness witness(engine, origin);
    EXPECT_EQ(capabilities::resolve(witness).source, "fail-open");
    EXPECT_EQ(witness.fail_open(), c.line);
  }
  testing::FakeClient answering;
  answering.script().whoami = [] { return Json{{"capabilities", {"pages"}}}; };
  KeyLookupWitness witness(answering, origin);
  capabilities::resolve(witness);
  EXPECT_EQ(witness.fail_open(), std::nullopt);
}

// tessel-mcp started against `url` with `key`: its stderr until it exits after
// stdin closes, and the seconds until the status line appeared.
struct Started {
  std::string err;
  double seconds = 0;
};

Started start(const std::string& url, const std::string& key) {
  int in[2], err[2];
  if (::pipe(in) != 0 || ::pipe(err) != 0) ADD_FAILURE() << "pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string binary = TESSEL_BINARY, flag = "--engine-url", env = "TESSEL_API_KEY=" + key;
  char* argv[] = {binary.data(), flag.data(), const_cast<char*>(url.c_str()), nullptr};
  char* envp[] = {env.data(), nullptr};
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, TESSEL_BINARY, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  Started out;
  char buf[4096];
  for (bool open = true; open;) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;  // a hung start-up fails below
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) out.err.append(buf, static_cast<std::size_t>(n));
    open = n > 0;
    if (out.seconds == 0 && out.err.find(" · via ") != std::string::npos) {
      out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      ::close(in[1]);  // end of input: the server exits
    }
  }
  if (out.seconds == 0) ::close(in[1]);
  ::close(err[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(Startup, ProbeAndDocsReadStayWithinTheStartupTime) {
  using testing::RawEngine;
  // Answers after four seconds (or when the client hangs up).
  const RawEngine::Handler slow = [](int fd) {
    RawEngine::read_request(fd);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 4000) == 0) {
      RawEngine::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
  };
  // Sends a byte of its answer every half second, so no single wait runs out.
  const RawEngine::Handler trickle = [](int fd) {
    RawEngine::read_request(fd);
    RawEngine::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 100 && ::poll(&p, 1, 500) == 0 && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1;
         ++i) {
    }
  };
  const std::string banner = "tessel-mcp " TESSEL_VERSION " · profile full · pages served · via ";
  struct Case {
    std::string_view name;
    RawEngine::Handler handler;
    std::string err;
  };
  const Case cases[] = {
      {"an engine that answers in four seconds", slow, banner + "undecided\n"},
      {"an engine that trickles", trickle,
       banner + "fail-open\ntessel-mcp: fail-open: the engine did not answer in time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawEngine engine(std::vector<RawEngine::Handler>(4, c.handler));
    const Started s = start(engine.url(), "tsk_startup");
    EXPECT_EQ(s.err, c.err);
    EXPECT_GT(s.seconds, 0);
    EXPECT_LT(s.seconds, STARTUP_SECONDS + 0.5);
  }
}

TEST(Startup, TheStderrLinesNeverShowTheKey) {
  using testing::RawEngine;
  for (const std::string key : {"AUDIT-PLAINKEY-9d1e", "tsk_AUDIT-second.third"}) {
    SCOPED_TRACE(key);
    RawEngine engine(std::vector<RawEngine::Handler>(3, RawEngine::rejecting_the_key()));
    EXPECT_EQ(start(engine.url(), key).err,
              "tessel-mcp " TESSEL_VERSION
              " · profile full · pages served · via fail-open\n"
              "tessel-mcp: fail-open: the engine rejected the API key (HTTP 401)\n");
  }
}

}  // namespace
}  // namespace tessel::launcher
