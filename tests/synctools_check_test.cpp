// The export check against a temporary export root and a scripted engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/secrets.hpp"
#include "export/export.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"
#include "synctools/synctools.hpp"

namespace tessel::synctools {
namespace {

namespace fs = std::filesystem;

// Runs export_check on a temporary export root and a scripted engine client, and compares the
// outcome together with the full printed report. export_page writes a managed file, notes it in
// the manifest and records its page in pages_, which gives a state without drift. A test then
// disturbs one of the three, or the scripted answers, and calls check(). The manifest is loaded
// and saved through the export code on each note, so entries add up within a test.
class ExportCheck : public ::testing::Test {
 public:
  // The scripted functions capture this and read pages_ when they are called, not when they are
  // set, so later changes to pages_ take effect at once.
  ExportCheck() {
    client_.script().get_page = [this](const std::string& id) -> Json {
      const auto it = pages_.find(id);
      if (it == pages_.end()) {
        // The detail here names no canvas, so the check has to look at the page listing to learn
        // what the 404 means.
        throw engine::StatusError("not found",
                                  {.status = 404, .body = R"({"detail": "not found"})"});
      }
      return {{"page_id", id}, {"updated_at", it->second}};
    };
    // The listing answers, though with no pages. That is enough for a 404 of a single page to
    // count as a deleted page.
    client_.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
      return {{"pages", Json::array()}, {"has_more", false}};
    };
  }
  export_::Env env() const { return env_with_root(root_.string()); }
  // The returned function owns its copy of the root, so it can outlive the argument. Other
  // variables read as unset, which keeps the real environment out of the tests.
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
    // The file gets a header made from the metadata, while the hash noted below covers the body
    // alone.
    write(rel, export_::render_managed_file({{"kind", "page"}, {"page_id", id}}, body));
    note(rel, {.mode = "file",
               .page_id = id,
               .canvas = "home",
               .kind = "page",
               .content_hash = export_::sha256_text(body),
               .updated_at = "2026-12-01T10:00:00Z"});
    // The same timestamp goes into the manifest and the scripted engine. A later value here is
    // what the check reports as changed in Tessel since the export.
    pages_[id] = "2026-12-01T10:00:00Z";
  }

  // Loads the manifest, changes it and saves it again, so earlier entries survive. Noting the same
  // path twice leaves one entry, which is why repeated exports of plan.md still count as 1 file.
  void note(const std::string& rel, const export_::NoteOptions& options) {
    Json manifest = export_::manifest_load(root_);
    export_::manifest_note(manifest, rel, options);
    export_::manifest_save(root_, manifest);
  }

  std::pair<CheckOutcome, std::string> check() { return check_with(env()); }
  // The outcome and the report's lines, each ended by a line feed as the launcher prints them.
  std::pair<CheckOutcome, std::string> check_with(const export_::Env& env) {
    // Takes the environment as a parameter so that tests can use an unset, missing or unusual root
    // with the same client.
    const CheckReport report = export_check(client_, env);
    std::string text;
    for (const std::string& line : report.lines) text += line + "\n";
    return {report.outcome, text};
  }

  testing::TempDir dir_{"tessel-export-check"};
  // A second folder outside the export root, used as the target of a link that leads out of it.
  testing::TempDir outside_{"tessel-export-outside"};
  // Initialised from dir_, so it must be declared after it.
  const fs::path root_ = dir_.path();
  testing::FakeClient client_;
  // Maps a page id to the updated_at the engine reports. An id that is not in it gets a 404.
  std::map<std::string, std::string> pages_;
};

// With nothing to compare, the outcome has to be unusable and not clean, since a check that looked
// at no files has shown nothing.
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
         // This text is not valid JSON either, but the report has to name the conflict markers,
         // which tell the reader more than a parse failure would.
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
         // The target is a well-formed manifest with one file, so the refusal can only come from
         // the link and not from the content.
         testing::TempDir::put(t.outside_.path() / "m.json", R"({"files": {"a.md": {}}})");
         fs::create_symlink(t.outside_.path() / "m.json", t.root_ / ".tessel-export.json");
       },
       "the export manifest " + manifest +
           " cannot be read (path runs through a symbolic link — refused)" + recover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. Removing a path that does not exist is no error, so the
    // first row passes through, and a link is removed without touching its target.
    fs::remove(root_ / ".tessel-export.json");
    c.setup(*this);
    EXPECT_EQ(check(), std::make_pair(CheckOutcome::unusable, "export check: " + c.line + "\n"));
  }

  // With the variable unset there is no path to name, so the message speaks of the variable alone.
  EXPECT_EQ(check_with([](std::string_view) { return std::nullopt; }),
            std::make_pair(CheckOutcome::unusable,
                           std::string("export check: TESSEL_EXPORT_ROOT is not set — nothing "
                                       "to check\n")));
  const std::string missing = (root_ / "missing").string();
  EXPECT_EQ(
      check_with(env_with_root(missing)),
      std::make_pair(CheckOutcome::unusable, "export check: the export root " + missing +
                                                 " does not exist — create that folder or correct "
                                                 "TESSEL_EXPORT_ROOT, then export into it\n"));
  // A root whose name is not UTF-8 is looked up as the bytes it is, and shown escaped.
  const std::string latin1 = (root_ / "caf\xe9").string();
  // The single byte e9 is not valid UTF-8 by itself. It is expected as the four characters \xe9,
  // and the whole path is put in quotes.
  EXPECT_EQ(check_with(env_with_root(latin1)),
            std::make_pair(CheckOutcome::unusable,
                           "export check: the export root '" + root_.string() +
                               "/caf\\xe9' does not exist — create that folder or correct "
                               "TESSEL_EXPORT_ROOT, then export into it\n"));
  // Once the folder exists under those same bytes, the message moves on from a missing root to a
  // missing manifest. This shows that the lookup uses the raw name and not the escaped one.
  fs::create_directory(latin1);
  EXPECT_EQ(check_with(env_with_root(latin1)).second,
            "export check: no export manifest at '" + root_.string() +
                "/caf\\xe9/.tessel-export.json' — nothing was exported there; run "
                "tessel_docs_export or tessel_page_export first\n");
  // The root path exists here but is a regular file, which gets its own message, separate from a
  // missing folder.
  write("a-file", "x");
  const std::string file = (root_ / "a-file").string();
  EXPECT_EQ(check_with(env_with_root(file)),
            std::make_pair(CheckOutcome::unusable, "export check: the export root " + file +
                                                       " is not a folder — correct "
                                                       "TESSEL_EXPORT_ROOT\n"));
}

TEST_F(ExportCheck, EngineFailureEndsTheCheckWithoutTheKey) {
  // The key has to be registered before the check runs, because the expected report shows
  // <redacted> in its place.
  core::add_secret("tsk_launcher_test_secret");
  struct Case {
    std::string_view name;
    std::function<Json(const std::string&)> get_page;
    std::string reason;
  };
  const Case cases[] = {
      {"a status failure quotes the engine's detail, redacted",
       [](const std::string&) -> Json {
         // The reason joins the exception's message and the detail from the response body. The
         // word Bearer disappears together with the key: "boom for Bearer <key>" becomes "boom for
         // <redacted>".
         throw engine::StatusError(
             "GET page: HTTP 500",
             {.status = 500, .body = R"({"detail": "boom for Bearer tsk_launcher_test_secret"})"});
       },
       "GET page: HTTP 500: boom for <redacted>"},
      {"no connection",
       [](const std::string&) -> Json {
         // A connection error carries no response, so its message is the whole reason.
         throw engine::ConnectError("GET page: could not connect to the engine at x");
       },
       "GET page: could not connect to the engine at x"},
  };
  // One exported page is enough for the check to reach the engine. The rows change only the
  // scripted answer, so the export is not repeated.
  export_page("docs/agent/plan.md", "p1", "Body.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.script().get_page = c.get_page;
    // The outcome is engine_failed and not drifted: an engine that cannot answer says nothing
    // about the files.
    EXPECT_EQ(
        check(),
        std::make_pair(CheckOutcome::engine_failed,
                       "export check: the Tessel engine is unreachable or failing (" + c.reason +
                           ") — the check could not finish; start Tessel or check "
                           "the API key, then run it again\n"));
  }
}

TEST_F(ExportCheck, PassesWhenNothingDrifted) {
  export_page("docs/agent/plan.md", "p1", "# Plan\n\nShip it.");
  // Passing nullopt builds the marked section without an existing text to replace. The text around
  // it belongs to the project and is not covered by the hash.
  write("README.md",
        "# Project\n\n" + export_::section_replace(std::nullopt, "status", "All green.") + "\n");
  // The hash covers the section's text without its markers. The entry has no page: the scripted
  // engine would answer 404 for an empty id, so the clean result below also shows that no page is
  // looked up for it.
  note("README.md", {.mode = "section",
                     .page_id = "",
                     .canvas = "home",
                     .kind = "page",
                     .content_hash = export_::sha256_text("All green."),
                     .updated_at = "",
                     .section = "status"});
  EXPECT_EQ(check(),
            std::make_pair(CheckOutcome::clean, std::string("export check: 2 files, 0 drifted\n")));

  // The manifest entry stays while the markers go. The file still counts among the 2 files, and
  // the report names the lost section instead of calling the file edited.
  write("README.md", "# Project\n\nThe markers were removed.\n");
  EXPECT_EQ(check(), std::make_pair(CheckOutcome::drifted,
                                    std::string("README.md: its marked section 'status' is gone\n"
                                                "export check: 2 files, 1 drifted\n")));
}

TEST_F(ExportCheck, ReportsEveryKindOfDrift) {
  struct Case {
    const char* name;
    std::function<void(ExportCheck&)> drift;
    std::string line;
  };
  // Each row disturbs one thing: the file's body, the file itself, the engine's timestamp, the
  // engine's page, or the kind of file at the path. Each expects its own reason, with the same
  // count of one drifted file.
  const Case cases[] = {
      {"edited by hand",
       [](ExportCheck& t) {
         // The file still has a managed header, so the changed body is what marks it as edited.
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
         // The file has to go first, because a link cannot be created over an existing path.
         fs::remove(t.root_ / "docs/agent/plan.md");
         // The target is relative to docs/agent, so ../../README.md points to a file directly in
         // the root. The path is refused all the same: being a link is enough, wherever it leads.
         fs::create_symlink("../../README.md", t.root_ / "docs/agent/plan.md");
       },
       "docs/agent/plan.md: path runs through a symbolic link — refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exporting again in each round restores the file, the manifest entry and the page's
    // timestamp, so the rows do not build on each other. The link row stands last, so no later
    // export writes to a path that is a link.
    export_page("docs/agent/plan.md", "p1", "# Plan\n\nShip it.");
    c.drift(*this);
    EXPECT_EQ(check(),
              std::make_pair(CheckOutcome::drifted, c.line + "export check: 1 file, 1 drifted\n"));
  }
}

TEST_F(ExportCheck, RefusesManifestPathsOutsideTheRoot) {
  export_page("docs/agent/plan.md", "p1", "Body.");
  // The entry names a page that exists with the engine, so the problem reported for it is the
  // path.
  note("../outside.md", {.mode = "file",
                         .page_id = "p1",
                         .canvas = "home",
                         .kind = "page",
                         .content_hash = "",
                         .updated_at = ""});
  const auto [outcome, out] = check();
  EXPECT_EQ(outcome, CheckOutcome::drifted);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The reason
  // after the name is left open, and the report is printed on failure.
  EXPECT_EQ(out.substr(0, out.find('\n')).rfind("../outside.md: ", 0), 0u) << out;
}

// A 404 of a page means the page is gone only where the engine is known to serve pages there:
// an engine URL with a wrong prefix answers 404 everywhere, and that is the engine failing.
TEST_F(ExportCheck, A404IsAMissingPageOnlyWhereThePagesAreServed) {
  const engine::Response plain{.status = 404, .body = R"({"detail": "not found"})"};
  // Differs from plain in the detail alone, which is the text that tells a missing canvas from an
  // address without pages.
  engine::Response canvas_gone{.status = 404, .body = R"({"detail": "canvas not found"})"};
  struct Case {
    std::string_view name;
    engine::Response page;                    // the page's 404
    std::optional<engine::Response> listing;  // the canvas listing's 404; none: it answers
    std::pair<CheckOutcome, std::string> want;
  };
  const std::string gone =
      "docs/agent/plan.md: its page no longer exists in Tessel\n"
      "export check: 1 file, 1 drifted\n";
  // In the first row the listing would answer a plain 404 too, yet the page counts as gone, so the
  // detail of the page's own answer settles it. A plain 404 is decided by the listing: if that
  // answers, or says the canvas is missing, the page is gone. If the listing is also a plain 404,
  // the engine is reported as failing and the file is not called drifted.
  const Case cases[] = {
      {"the canvas is gone", canvas_gone, plain, {CheckOutcome::drifted, gone}},
      {"the page is gone from a canvas that lists",
       plain,
       std::nullopt,
       {CheckOutcome::drifted, gone}},
      {"the listing says the canvas is gone", plain, canvas_gone, {CheckOutcome::drifted, gone}},
      {"nothing answers but 404",
       plain,
       plain,
       {CheckOutcome::engine_failed,
        "export check: the engine answers 404 with no sign of a missing canvas (GET page: HTTP "
        "404) — it serves no pages at this --engine-url, so the check could not "
        "finish; correct --engine-url, then run it again\n"}},
  };
  export_page("docs/agent/plan.md", "p1", "Body.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions hold a reference to the current row, which lives in the table beyond the
    // check. The next round replaces both.
    client_.script().get_page = [&](const std::string&) -> Json {
      throw engine::StatusError("GET page: HTTP 404", c.page);
    };
    client_.script().list_pages = [&](const engine::ListPagesOptions&) -> Json {
      // An empty optional means that the listing answers normally.
      if (c.listing) throw engine::StatusError("GET pages: HTTP 404", *c.listing);
      return {{"pages", Json::array()}, {"has_more", false}};
    };
    EXPECT_EQ(check(), c.want);
  }
}

// Every problem is one line: a name with a line break is quoted and an engine text has its
// whitespace collapsed, so neither can split its line nor fake the summary.
TEST_F(ExportCheck, ControlCharactersCannotFakeALine) {
  // The part of the name after the line break reads like a passing summary. If it were printed
  // raw, the report would hold a line saying that nothing drifted.
  export_page("a\nexport check: 1 file, 0 drifted", "p1", "Body.");
  pages_.erase("p1");
  // The break is expected as a backslash and an n inside quotes, which keeps the problem on one
  // line and the real summary last.
  EXPECT_EQ(check(),
            std::make_pair(CheckOutcome::drifted,
                           std::string("'a\\nexport check: 1 file, 0 drifted': its page no "
                                       "longer exists in Tessel\n"
                                       "export check: 1 file, 1 drifted\n")));
  // In the raw string, \n is a JSON escape, so it becomes a real line break once the body is
  // parsed. The report shows a space in its place, because engine texts have whitespace collapsed
  // and are not quoted.
  client_.script().get_page = [](const std::string&) -> Json {
    throw engine::StatusError("GET page: HTTP 500",
                              {.status = 500, .body = R"({"detail": "boom\nexport check: ok"})"});
  };
  EXPECT_EQ(check().second,
            "export check: the Tessel engine is unreachable or failing (GET page: HTTP 500: "
            "boom export check: ok) — the check could not finish; start Tessel or check the "
            "API key, then run it again\n");
}

// Temporary files that exports killed midway left in the root, the export folder or the folders
// of the manifest's files are named, and fail the check until an export removes them.
TEST_F(ExportCheck, NamesTheTemporaryFilesOfKilledExports) {
  // On Linux, process ids stay below pid_max: with 32768 the highest is 32767. The limit itself is
  // therefore an id that no process can have. If the file cannot be read, max stays 0 and the
  // fallback below is used.
  long max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  const std::string dead = std::to_string(max > 0 ? max : 4194304);  // no process has it
  // This entry makes pages a folder of the manifest, so it is searched. No manifest file lies in
  // docs/agent, which is searched as the export folder.
  export_page("pages/plan.md", "p1", "Body.");
  write(".tessel-tmp-" + dead + "-0", "x");
  write("pages/.tessel-tmp-" + dead + "-1", "x");
  write("docs/agent/.tessel-tmp-" + dead + "-2", "x");
  write("elsewhere/.tessel-tmp-" + dead + "-3", "x");  // no export writes there
  const std::string left =
      ": a temporary file left by an export that was stopped midway — the next export removes "
      "it\n";
  // Three of the four files are named, sorted by path, and the one in elsewhere is left out. They
  // are counted apart from drift, so the summary says 0 drifted while the outcome is still
  // drifted.
  EXPECT_EQ(check(),
            std::make_pair(CheckOutcome::drifted,
                           ".tessel-tmp-" + dead + "-0" + left + "docs/agent/.tessel-tmp-" + dead +
                               "-2" + left + "pages/.tessel-tmp-" + dead + "-1" + left +
                               "export check: 1 file, 0 drifted, 3 temporary files\n"));
  fs::remove(root_ / ("pages/.tessel-tmp-" + dead + "-1"));
  fs::remove(root_ / ("docs/agent/.tessel-tmp-" + dead + "-2"));
  // The test's own process id is certain to be in use, so this file must be taken for one of a
  // running export. The advice then is to wait, not to export again.
  const std::string running = ".tessel-tmp-" + std::to_string(::getpid()) + "-5";
  write(running, "x");
  fs::remove(root_ / (".tessel-tmp-" + dead + "-0"));
  EXPECT_EQ(check(), std::make_pair(CheckOutcome::drifted,
                                    running +
                                        ": a temporary file of an export that is running "
                                        "(process " +
                                        std::to_string(::getpid()) +
                                        ") — run the check again once it has finished\n"
                                        "export check: 1 file, 0 drifted, 1 temporary file\n"));
  // With the last named file gone the same root passes, which shows that the temporary files alone
  // had failed it. The file in elsewhere is still there and does not count.
  fs::remove(root_ / running);
  EXPECT_EQ(check(),
            std::make_pair(CheckOutcome::clean, std::string("export check: 1 file, 0 drifted\n")));
}

}  // namespace
}  // namespace tessel::synctools
