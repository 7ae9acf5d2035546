// The repository-sync tools against a temporary export root and a scripted engine
// that keeps pages in memory.
#include "synctools/synctools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "export/export.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

namespace tessel::synctools {
namespace {

namespace fs = std::filesystem;

// The first block of a docs page carries its metadata as JSON text. The docs export turns kind,
// name, v and when_to_use into frontmatter lines and leaves the block out of the Markdown body, so
// the import tests check that exactly this text comes back as the page's first block.
const std::string SENTINEL =
    R"({"__tessel_agent_doc__": 1, "name": "deploy", "kind": "skill", "when_to_use": "when shipping", "v": 2})";

// A call the sync tools refuse, and the agent's message.
struct Refusal {
  std::string_view name;
  Json args;
  std::string message;
};

// Each test gets an empty export root and a fake client whose engine calls read and change pages_.
// The tools run through run() or refusal(), and the tests then compare files below root_, the
// manifest, pages_ and the recorded client calls. Changing settings_ or a script within a test
// affects the calls made after it.
class SyncTools : public ::testing::Test {
 public:
  SyncTools() {
    fs::create_directory(root_);
    // Rows come out in the order of pages_, a std::map, so by page id. Of the options just the
    // limit is read: docs past the limit cannot be reached by asking for a later part of the list.
    client_.script().list_pages = [this](const engine::ListPagesOptions& options) {
      Json rows = Json::array();
      bool more = false;
      for (const auto& [id, page] : pages_) {
        // Ordinary pages are skipped before the limit is counted. The flag belongs to the fake and
        // is set apart from the page's blocks, so a sentinel block alone does not put a page in
        // the list.
        if (!page.value("doc", false)) continue;
        // The check runs before the row is added, so has_more means that at least one further doc
        // exists. With a limit of 200, exactly 200 docs give false and 201 give true.
        if (static_cast<int>(rows.size()) == options.limit) {
          more = true;
          break;
        }
        rows.push_back({{"page_id", id}, {"title", page["title"]}});
      }
      return Json{{"pages", rows}, {"has_more", more}};
    };
    // An unknown id answers 404 as the engine would, which the tools turn into their message about
    // a page that is gone.
    client_.script().get_page = [this](const std::string& id) -> Json {
      const auto it = pages_.find(id);
      if (it == pages_.end()) {
        throw engine::StatusError("not found", {.status = 404, .body = "{}"});
      }
      return it->second;
    };
    // The write succeeds only if the caller passes the updated_at the page holds now; otherwise it
    // answers 409 and leaves the page as it was. Setting a new stamp afterwards makes the value
    // the caller used stale for a second write.
    client_.script().update_page = [this](const std::string& id, const std::string& title,
                                          const Json& blocks, const Json& expected) -> Json {
      Json& page = pages_.at(id);
      if (expected != page["updated_at"]) {
        throw engine::StatusError("stale", {.status = 409, .body = "{}"});
      }
      page["title"] = title;
      page["blocks"] = blocks;
      page["updated_at"] = stamp();
      return page;
    };
    // The order of these two pages fixes their stamps: doc-1 gets second 10 and p1 gets second 11.
    // Expected files in the tests spell those times out, so a page added before them would break
    // the comparisons.
    add_page("doc-1", "Deploy",
             {{{"block_type", "paragraph"}, {"text", SENTINEL}},
              {{"block_type", "numbered"}, {"text", "Build"}},
              {{"block_type", "numbered"}, {"text", "Ship"}}});
    // add_page sets the flag to false, so it has to be raised after the page is stored.
    pages_["doc-1"]["doc"] = true;
    // The exclamation mark and the space in the title are there for the default file name, which
    // becomes release-checklist.md.
    add_page("p1", "Release Checklist!", {{{"block_type", "todo"}, {"text", "Tag"}}});
  }

  // Storing under an id already present replaces the whole page, with a new stamp and the doc flag
  // cleared.
  void add_page(const std::string& id, const std::string& title, Json blocks) {
    pages_[id] = {{"page_id", id},
                  {"title", title},
                  {"updated_at", stamp()},
                  {"blocks", std::move(blocks)},
                  {"doc", false}};
  }
  // The sentinel built here has neither v nor when_to_use, so it also covers docs that leave those
  // out. The name goes into the JSON text unescaped and must hold no quote or backslash.
  void add_doc(const std::string& id, const std::string& name) {
    add_page(
        id, name,
        {{{"block_type", "paragraph"},
          {"text", R"({"__tessel_agent_doc__": 1, "name": ")" + name + R"(", "kind": "doc"})"}},
         {{"block_type", "paragraph"}, {"text", "About " + name}}});
    pages_[id]["doc"] = true;
  }
  // Serves as a page version, not as a real time: what matters is that each call gives another
  // string. The first call yields 2026-12-01T10:00:10Z and the second ends in 11Z; the seconds
  // simply keep counting up in tests that add many pages.
  std::string stamp() { return "2026-12-01T10:00:" + std::to_string(10 + clock_++) + "Z"; }

  // The last argument is the configured docs canvas, which a docs export uses when its call names
  // no canvas.
  Json run(const std::string& tool, const Json& args) {
    return run_sync_tool(tool, client_, args, settings_, "agent_docs");
  }
  // The agent's error message of a refused call.
  std::string refusal(const std::string& tool, const Json& args) {
    // Only ToolInputError, the kind meant for the agent, is caught. An engine error or any other
    // exception passes through and fails the test, so it cannot be mistaken for a refusal. A call
    // that succeeds gives the text "no error", which tests compare against to show that nothing
    // was refused.
    try {
      run(tool, args);
    } catch (const ToolInputError& e) {
      return e.what();
    }
    return "no error";
  }
  // The trace names the case in a failure, and EXPECT lets the remaining cases run. The cases
  // share one root, so a case that wrote something could change the ones after it.
  void expect_refusals(const std::string& tool, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(refusal(tool, c.args), c.message);
    }
  }
  // Reads the bytes unchanged, so carriage returns and a missing final line end show up in
  // comparisons. A file that does not exist gives an empty string, the same as an empty file;
  // tests for absence use fs::exists instead.
  std::string read(const std::string& rel) const {
    std::ostringstream out;
    out << std::ifstream(root_ / rel, std::ios::binary).rdbuf();
    return out.str();
  }
  // Tests write below folders they have not created, such as docs/agent, and so count on put to
  // make the parent folders.
  void write(const std::string& rel, const std::string& text) {
    testing::TempDir::put(root_ / rel, text);
  }
  Json manifest() const { return export_::manifest_load(root_); }
  // Counts the page writes sent to the engine during the whole test. Zero shows that an import
  // stopped before writing; later in a test, compare with a count taken earlier.
  int updates() const {
    int n = 0;
    for (const auto& call : client_.calls()) n += call.method == "update_page";
    return n;
  }

  // The order of the next three members matters: root_ is built from dir_ and settings_ from
  // root_, and members are initialised in the order they are declared.
  testing::TempDir dir_{"tessel-synctools"};
  // The root is a subfolder of the temporary folder, so tests can place things beside it, such as
  // a link target, and check that nothing was written there.
  const fs::path root_ = dir_.path() / "repo";
  // Git is off by default, which makes the commit field of the results null.
  SyncSettings settings_{.root = root_, .dir = "docs/agent", .git = false};
  testing::FakeClient client_;
  // Keyed by page id. The sort order of the ids is the order in which the fake lists docs, which
  // decides which of two docs with the same name comes first.
  std::map<std::string, Json> pages_;
  int clock_ = 0;
};

TEST_F(SyncTools, DocsExportWritesManagedFilesAndTheManifest) {
  // p1 is not flagged as a doc, so doc-1 alone is written.
  EXPECT_EQ(core::json_text(run("tessel_docs_export", Json::object())),
            R"({"written": ["docs/agent/deploy.md"], "unchanged": 0, "commit": null})");
  // Both list items are written as "1.", and the sentinel appears as frontmatter lines instead of
  // body text.
  EXPECT_EQ(read("docs/agent/deploy.md"),
            "---\ntessel_export: v1\nkind: skill\nname: deploy\ntitle: Deploy\npage_id: doc-1\n"
            "canvas: agent_docs\nv: 2\nupdated_at: 2026-12-01T10:00:10Z\nwhen_to_use: when "
            "shipping\n---\n\n1. Build\n1. Ship\n");
  // The hash covers the body without the frontmatter and without the final line end: the file ends
  // in "1. Ship\n", the hashed text in "1. Ship". The import tests rely on the same rule.
  EXPECT_EQ(core::json_text(manifest()["files"]),
            R"({"docs/agent/deploy.md": {"canvas": "agent_docs", "kind": "skill", "mode": "doc", )"
            R"("page_id": "doc-1", "sha256": ")" +
                export_::sha256_text("1. Build\n1. Ship") +
                R"(", "updated_at": "2026-12-01T10:00:10Z"}})");
  EXPECT_EQ(client_.calls().front().canvas, "agent_docs");

  // Again: nothing to write, and with git on but no repository the status says so.
  settings_.git = true;
  // Git without a repository is no refusal: the files count as written and the commit field holds
  // the reason. The page has not changed since the first run, so it counts as unchanged.
  EXPECT_EQ(core::json_text(run("tessel_docs_export", {{"canvas", "agent_docs"}})),
            R"({"written": [], "unchanged": 1, "commit": {"git": )"
            R"("not a git repository \u2014 files written, commit skipped"}})");
  // The blocks stay the same and just the stamp moves, to second 12. That is enough for a rewrite,
  // because the frontmatter carries updated_at.
  pages_["doc-1"]["updated_at"] = stamp();
  EXPECT_EQ(core::json_text(run("tessel_docs_export", Json::object())),
            R"({"written": ["docs/agent/deploy.md"], "unchanged": 0, "commit": {"git": )"
            R"("not a git repository \u2014 files written, commit skipped"}})");
}

TEST_F(SyncTools, DocsExportOfADocsCanvasNotCreatedYetWritesNothing) {
  // The error header is what marks this 404 as a canvas that does not exist yet. The export then
  // treats the canvas as empty.
  client_.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
    engine::Response missing{.status = 404, .body = R"({"detail": "canvas not found"})"};
    missing.headers = {{"X-Tessel-Error", "canvas_not_found"}};
    throw engine::StatusError("canvas not found", missing);
  };
  EXPECT_EQ(core::json_text(run("tessel_docs_export", Json::object())),
            R"({"written": [], "unchanged": 0, "commit": null})");
  EXPECT_FALSE(fs::exists(root_ / ".tessel-export.json"));
  // The same status without the header is some other failure. It must reach the caller as an
  // engine error, or a broken connection to the engine would look like a canvas without docs.
  client_.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
    throw engine::StatusError("no such route", {.status = 404, .body = "{}"});
  };
  EXPECT_THROW(run("tessel_docs_export", Json::object()), engine::StatusError);
}

TEST_F(SyncTools, DocsExportNamesARefusedHumanFileAndKeepsIt) {
  write("docs/agent/deploy.md", "# Our deploy notes\n");
  // A docs export does not throw over one file it may not overwrite: it goes on and lists the file
  // under refused. A page export, which has a single target, throws in the same situation.
  const Json result = run("tessel_docs_export", Json::object());
  EXPECT_EQ(core::json_text(result["written"]), "[]");
  EXPECT_EQ(core::json_text(result["refused"]),
            R"([{"path": "docs/agent/deploy.md", "reason": "docs/agent/deploy.md exists but was )"
            R"(not written by tessel-mcp (no frontmatter marker) \u2014 refusing to overwrite a )"
            R"(human file. Move it, or export to a different path."}])");
  EXPECT_EQ(read("docs/agent/deploy.md"), "# Our deploy notes\n");
  // With no file written there is nothing to record, so no manifest appears either.
  EXPECT_FALSE(fs::exists(root_ / ".tessel-export.json"));
}

TEST_F(SyncTools, PageExportAsAFileAndIntoASection) {
  // Without a path the file goes into the export folder under a name made from the title: lower
  // case, the space turned into a hyphen, the exclamation mark dropped.
  EXPECT_EQ(core::json_text(run("tessel_page_export", {{"page_id", "p1"}})),
            R"({"path": "docs/agent/release-checklist.md", "written": true, "commit": null})");
  EXPECT_EQ(read("docs/agent/release-checklist.md"),
            "---\ntessel_export: v1\nkind: page\ntitle: Release Checklist!\npage_id: p1\n"
            "updated_at: 2026-12-01T10:00:11Z\n---\n\n- [ ] Tag\n");
  // The path is normalised before use, and the result gives the normalised form: "./x/../a.md"
  // becomes a.md, though no folder x exists.
  EXPECT_EQ(core::json_text(run("tessel_page_export", {{"page_id", "p1"},
                                                       {"path",
                                                        "./x/../"
                                                        "a.md"}})),
            R"({"path": "a.md", "written": true, "commit": null})");

  // The text around the section holds CR LF line ends, trailing spaces and a last line without a
  // line end, so any tidying of the surrounding file would show.
  const std::string head = "# Project\r\n\r\nKept as it is.  \n";
  const std::string tail = "\n## Later\nAlso kept.";
  write("README.md",
        head + "<!-- tessel:begin name=todo -->\nold\n<!-- tessel:end name=todo -->" + tail);
  EXPECT_EQ(core::json_text(run("tessel_page_export",
                                {{"page_id", "p1"}, {"path", "README.md"}, {"section", "todo"}})),
            R"({"path": "README.md", "written": true, "commit": null})");
  EXPECT_EQ(read("README.md"), head +
                                   "<!-- tessel:begin name=todo -->\n- [ ] Tag\n"
                                   "<!-- tessel:end name=todo -->" +
                                   tail);
  // A section entry records the section's name, which a later import needs to find the page's
  // text. Its hash covers the text between the markers, so edits elsewhere in the file do not
  // count as edits of the page.
  const Json entry = manifest()["files"]["README.md"];
  EXPECT_EQ(entry["mode"], "section");
  EXPECT_EQ(entry["section"], "todo");
  EXPECT_EQ(entry["sha256"], export_::sha256_text("- [ ] Tag"));
  // A second export finds the same section text and reports written as false instead of rewriting
  // the file.
  EXPECT_EQ(core::json_text(run("tessel_page_export",
                                {{"page_id", "p1"}, {"path", "README.md"}, {"section", "todo"}})),
            R"({"path": "README.md", "written": false, "commit": null})");
}

TEST_F(SyncTools, RefusalsReachTheAgentWithTheRemedyAndWriteNothing) {
  // The link target exists and lies outside the root, so a write that followed the link would
  // succeed and leave a file there for the check below to find.
  fs::create_directories(dir_.path() / "outside");
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "out");
  fs::create_directory(root_ / "folder");
  write("HUMAN.md", "mine\n");
  // Two begin markers for the same name leave it open which section is meant, so the export must
  // stop rather than pick one.
  write("TWICE.md", "<!-- tessel:begin name=s -->\n<!-- tessel:begin name=s -->\n");
  // Starts with a full stop and a space because some messages end without one. Messages that
  // already end in "refused. " take substr(2), which drops those two characters.
  const std::string path_remedy =
      ". Give a path relative to the export root that stays inside it and runs through no "
      "symbolic link.";
  // The cases cover path rules, file ownership, section markers, argument types and missing pages.
  // The NUL case gives its length, 6, because a string built from the literal alone would end at
  // the NUL and name the harmless path "a".
  const std::vector<Refusal> cases = {
      {"traversal",
       {{"page_id", "p1"}, {"path", "../../etc/cron.d/x"}},
       "path escapes TESSEL_EXPORT_ROOT — refused" + path_remedy},
      {"absolute outside",
       {{"page_id", "p1"}, {"path", "/etc/x.md"}},
       "path escapes TESSEL_EXPORT_ROOT — refused" + path_remedy},
      {"a link out of the root",
       {{"page_id", "p1"}, {"path", "out/x.md"}},
       "path escapes TESSEL_EXPORT_ROOT (via symlink) — refused" + path_remedy},
      {"into a .git folder",
       {{"page_id", "p1"}, {"path", "sub/.git/config"}, {"section", "s"}},
       "path leads into the repository's .git folder — refused. " + path_remedy.substr(2)},
      {"a NUL in the path",
       {{"page_id", "p1"}, {"path", std::string("a\0b.md", 6)}},
       "path holds a NUL character — refused. " + path_remedy.substr(2)},
      {"the root itself",
       {{"page_id", "p1"}, {"path", "."}},
       "path names a folder, not a file — refused. Give the path of a file inside the export "
       "root, such as 'docs/runbook.md'."},
      {"a folder",
       {{"page_id", "p1"}, {"path", "folder/"}},
       "path names a folder, not a file — refused. Give the path of a file inside the export "
       "root, such as 'docs/runbook.md'."},
      {"onto the manifest",
       {{"page_id", "p1"}, {"path", "./.tessel-export.json"}},
       "path is the export manifest — refused. " + path_remedy.substr(2)},
      {"a human file",
       {{"page_id", "p1"}, {"path", "HUMAN.md"}},
       "HUMAN.md exists but was not written by tessel-mcp (no frontmatter marker) — refusing to "
       "overwrite a human file. Move it, or export to a different path. To keep the file and "
       "place the page inside it, pass section=<name>."},
      {"a section name that breaks its markers",
       {{"page_id", "p1"}, {"path", "HUMAN.md"}, {"section", "a-->b"}},
       "section name 'a-->b' would break its markers — refused. Choose a section name without "
       "'--', line breaks or control characters."},
      {"duplicate markers",
       {{"page_id", "p1"}, {"path", "TWICE.md"}, {"section", "s"}},
       "TWICE.md: file has duplicate section markers for 's' — fix the file first. Correct the "
       "markers of that section in the file by hand, then export again."},
      {"no page id", Json::object(),
       "tessel_page_export needs page_id — the id of the page to export, as the page tools give "
       "it."},
      {"a path that is no text",
       {{"page_id", "p1"}, {"path", 7}},
       "path must be a text — pass it as a JSON string."},
      {"a page that is gone",
       {{"page_id", "p9"}},
       "no page 'p9' in the home workspace; possible causes: it was deleted; or the id or name "
       "does not exist in this canvas. To see what exists: tessel_page_list()."},
      {"a page that is gone from the canvas named",
       {{"page_id", "p9"}, {"canvas", "Work"}},
       "no page 'p9' in canvas Work; possible causes: it was deleted; or the id or name does not "
       "exist in this canvas. To see what exists: tessel_page_list(canvas='Work')."},
  };
  expect_refusals("tessel_page_export", cases);
  // The return texts alone would not show a write that happened before the refusal, so the outside
  // folder, the human file and the manifest are checked as well.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
  EXPECT_EQ(read("HUMAN.md"), "mine\n");
  EXPECT_FALSE(fs::exists(root_ / ".tessel-export.json"));
  // A normal export still works after all the refusals, so none of them left a lock or a damaged
  // manifest behind.
  EXPECT_EQ(refusal("tessel_docs_export", Json::object()), "no error");
}

// The export folder is the operator's setting: a bad one gets its own remedy, for the docs
// export and for a page exported to its default path, and .git is out of bounds for it too.
TEST_F(SyncTools, ABadExportFolderGetsTheExportFolderRemedy) {
  const std::string remedy =
      ". The export folder (TESSEL_EXPORT_DIR) must lie inside the export root, outside .git and "
      "git's hooks folder, and run through no symbolic link — ask the user to correct it.";
  struct Case {
    std::string_view name;
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {"out of the root", "../elsewhere", "path escapes TESSEL_EXPORT_ROOT — refused" + remedy},
      {"into .git", ".git/exported",
       "path leads into the repository's .git folder — refused" + remedy},
  };
  // The folder has to exist for the second case to be a real temptation, and is_empty below would
  // throw if it did not.
  fs::create_directories(root_ / ".git");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.dir = c.dir;
    EXPECT_EQ(refusal("tessel_docs_export", Json::object()), c.message);
    // No path is passed, so the target comes from the export folder. The message must point to
    // that setting, since the agent has no argument it could correct.
    EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}}), c.message);
  }
  EXPECT_TRUE(fs::is_empty(root_ / ".git"));
  // The folder "../elsewhere", seen from repo, would be this one beside the root.
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

// A missing root is said to be one, for every tool and at start, without its path.
TEST_F(SyncTools, AMissingRootIsNamedAsSuch) {
  // The name lies inside the temporary folder but is not created. root_ itself stays valid and is
  // used again at the end of the test.
  settings_.root = dir_.path() / "not-made-yet";
  const std::string missing =
      "the export root does not exist — nothing was written. Ask the user to create the folder "
      "that TESSEL_EXPORT_ROOT names (or to correct TESSEL_EXPORT_ROOT), then call the tool "
      "again.";
  EXPECT_EQ(refusal("tessel_docs_export", Json::object()), missing);
  EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}}), missing);
  // The file a.md was not exported either, yet the missing root is reported first, as it is the
  // cause the user can act on.
  EXPECT_EQ(refusal("tessel_page_import", {{"path", "a.md"}}), missing);
  std::ostringstream warned;
  warn_at_start(settings_, warned);
  EXPECT_EQ(warned.str(),
            "tessel-mcp: TESSEL_EXPORT_ROOT names a folder that does not exist — the "
            "repository-sync tools refuse to export until the user creates it\n");
  // Neither the refused calls nor the warning may create the root: a mistyped setting would
  // otherwise give a new folder in the wrong place.
  EXPECT_FALSE(fs::exists(settings_.root));

  // A plain file at the root's path exists but is no folder, so it needs another message than a
  // missing root.
  testing::TempDir::put(settings_.root, "a file");
  EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}}),
            "the export root is not a folder — nothing was written. Ask the user to correct "
            "TESSEL_EXPORT_ROOT, then call the tool again.");
  // Clears the earlier warning, so the empty result below proves that neither absent settings nor
  // an existing root prints anything.
  warned.str("");
  warn_at_start(std::nullopt, warned);
  warn_at_start(SyncSettings{.root = root_, .dir = "docs", .git = false}, warned);
  EXPECT_EQ(warned.str(), "");
}

// Page text never lands in a program: a file with an execute bit is refused, and so is a
// section export into it; nothing is written.
TEST_F(SyncTools, NoExportWritesIntoAFileWithAnExecuteBit) {
  write("tools/run.sh", "#!/bin/sh\necho hi\n");
  // The option add keeps the bits the file has. Setting owner_exec alone would take away the right
  // to read it, and the read below would fail.
  fs::permissions(root_ / "tools/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  const std::string refused =
      "path names a file with an execute bit — refused. Give a path relative to the export root "
      "that stays inside it and runs through no symbolic link.";
  // The script has no frontmatter marker either, so the message shows that the execute bit is
  // checked before the rule about human files. That rule's advice to pass a section would be wrong
  // here, as the next call shows.
  EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}, {"path", "tools/run.sh"}}), refused);
  EXPECT_EQ(refusal("tessel_page_export",
                    {{"page_id", "p1"}, {"path", "tools/run.sh"}, {"section", "s"}}),
            refused);
  EXPECT_EQ(read("tools/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(fs::exists(root_ / ".tessel-export.json"));
}

// A manifest that cannot be read is never replaced: its entries would be lost.
TEST_F(SyncTools, AManifestThatCannotBeReadStopsEveryTool) {
  // Neither side of the conflict can be chosen by the tool, and both may list exported files.
  const std::string conflict =
      "{\n  \"files\": {\n<<<<<<< HEAD\n    \"a.md\": {}\n=======\n    \"b.md\": {}\n"
      ">>>>>>> theirs\n  }\n}\n";
  const std::string remedy =
      " — nothing was written; resolve the conflict in it or repair it by hand, or remove it to "
      "start the manifest over, then call the tool again.";
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string message;
  };
  // Each case fails at a later stage than the one before: conflict markers, text that does not
  // parse, and JSON that parses but has a list where the object of files belongs.
  const Case cases[] = {
      {"merge-conflict markers", conflict,
       ".tessel-export.json cannot be read (it holds merge-conflict markers)" + remedy},
      {"no JSON", "{\"files\"",
       ".tessel-export.json cannot be read (it is not valid JSON)" + remedy},
      {"no object of files", R"({"files": []})",
       ".tessel-export.json is malformed (it needs an object of files)" + remedy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round replaces the manifest with the next bad one. The bytes are compared after all
    // three tools have run, so a change by any of them is caught.
    write(".tessel-export.json", c.bytes);
    EXPECT_EQ(refusal("tessel_docs_export", Json::object()), c.message);
    EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}}), c.message);
    EXPECT_EQ(refusal("tessel_page_import", {{"path", "a.md"}}), c.message);
    EXPECT_EQ(read(".tessel-export.json"), c.bytes);
  }
  // The manifest is read before any page file is written; otherwise a refused run would leave
  // files that no entry describes.
  EXPECT_FALSE(fs::exists(root_ / "docs"));
}

// Another export into the root (here a lock the test holds, as another process would) makes
// a run wait its bound and refuse with nothing written.
TEST_F(SyncTools, AnotherExportInTheRootIsWaitedForThenRefused) {
  // flock locks belong to the open file description, so a lock taken through this descriptor
  // blocks the tool's own open of the root even within one process.
  const int held = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Keeps the test short: the two refused calls below each wait out this bound.
  settings_.lock_wait = 0.05;
  const std::string busy =
      "another export or import is running in this export root — nothing was written. Call the "
      "tool again once it has finished.";
  EXPECT_EQ(refusal("tessel_docs_export", Json::object()), busy);
  EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}}), busy);
  // The root held nothing before, so even a lock file or a temporary file would be seen here.
  EXPECT_TRUE(fs::is_empty(root_));
  ::close(held);
  // Closing the descriptor released the lock, and the same call now goes through.
  EXPECT_EQ(refusal("tessel_page_export", {{"page_id", "p1"}}), "no error");
  // The lock leaves nothing behind in the root.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tessel-export.json", "docs"}));
}

// A root that is there but cannot be opened for its lock (here: no descriptor is left) is
// refused with nothing written; it is never exported into without the lock.
TEST_F(SyncTools, ARootThatCannotBeLockedIsRefused) {
  // UndefinedBehaviorSanitizer needs a free descriptor the first time it checks a type: the
  // calls, and a refusal, run once, into a root emptied again, before the descriptors are used
  // up.
  refusal("tessel_docs_export", Json::object());
  refusal("tessel_page_export", {{"page_id", "p1"}});
  // The number as canvas makes this call throw, so the path that raises and catches a refusal has
  // run once too.
  refusal("tessel_docs_export", {{"canvas", 1}});
  // The successful calls above wrote files, and the final check needs an empty root. It is created
  // again because a missing root would be refused with another message.
  fs::remove_all(root_);
  fs::create_directory(root_);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // open returns the lowest free number, so every descriptor below next is in use and the limit
  // can be set just above it.
  const int next = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(next, 0);
  ::close(next);
  struct rlimit limit = old_limit;
  // Leaves room for at most eight more descriptors, numbers next to next + 7. With next at 5 the
  // limit is 13 and the loop can take 5 to 12. Only the soft limit is lowered, so it can be raised
  // again without special rights.
  limit.rlim_cur = static_cast<rlim_t>(next) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> taken;
  // Opens until the system refuses, whatever numbers were already taken, so the tool's own open of
  // the root must fail.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  // Both results are stored and compared later, because checks that open files or folders would
  // themselves fail while no descriptor is left.
  const std::string docs = refusal("tessel_docs_export", Json::object());
  const std::string page = refusal("tessel_page_export", {{"page_id", "p1"}});
  // The descriptors are given back and the limit restored before the assertions; is_empty has to
  // open the root.
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const std::string refused =
      "the export root cannot be locked against other exports and imports (Too many open "
      "files) — nothing was written. Call the tool again; if this keeps happening, ask the user "
      "to check that tessel-mcp may open the folder TESSEL_EXPORT_ROOT names.";
  EXPECT_EQ(docs, refused);
  EXPECT_EQ(page, refused);
  EXPECT_TRUE(fs::is_empty(root_));
}

// A call cancelled while it waits for another export's lock ends then, with nothing written,
// instead of waiting out its bound.
TEST_F(SyncTools, ACallCancelledWhileItWaitsForTheLockEndsWithNothingWritten) {
  const int held = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Far longer than the test should take, so a call that ignored the stop request would show as a
  // long hang.
  settings_.lock_wait = 120;
  for (const std::string tool : {"tessel_docs_export", "tessel_page_export"}) {
    SCOPED_TRACE(tool);
    // A new source for each tool, because a stop once requested cannot be taken back.
    std::stop_source stop;
    std::exception_ptr error;
    // The call runs on its own thread so that this one can request the stop. An exception leaving
    // a thread would end the program, so it is kept in error and read after join, which also
    // orders the two accesses.
    std::thread call([&] {
      const engine::StopScope scope(stop.get_token());
      try {
        run(tool, {{"page_id", "p1"}});
      } catch (...) {
        error = std::current_exception();
      }
    });
    // The request may arrive before the call has begun to wait or during the wait. Both must end
    // in Cancelled, since the lock is held throughout, so no sleep is needed to line the threads
    // up.
    stop.request_stop();
    call.join();
    EXPECT_THROW(std::rethrow_exception(error), engine::Cancelled);
  }
  ::close(held);
  EXPECT_TRUE(fs::is_empty(root_));
}

// A pid that no process has: the system never hands out pid_max itself.
std::string dead_pid() {
  // If the file cannot be read, max stays 0 and the fixed number is used instead.
  long max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return std::to_string(max > 0 ? max : 4194304);
}

// Every export and import removes the temporary files that writes killed midway left in the
// root, the export folder and the folders of the manifest's files, once their process is
// gone; the files of a process still running and of folders no export writes into stay.
TEST_F(SyncTools, EveryRunRemovesWhatKilledWritesLeft) {
  // Puts notes/plan.md into the manifest, which is what makes notes one of the folders that later
  // runs clean. It also gives the import something to read.
  run("tessel_page_export", {{"page_id", "p1"}, {"path", "notes/plan.md"}});
  // The name of a temporary file holds the id of the process that wrote it, followed by a number.
  // The cleanup decides by that id.
  const std::string dead = ".tessel-tmp-" + dead_pid() + "-";
  // The test's own process id stands for a writer still at work, whose file must not be taken away
  // before it is finished.
  const std::string alive = "notes/.tessel-tmp-" + std::to_string(::getpid()) + "-3";
  // One leftover for each kind of folder that is cleaned: the root, a folder of a manifest entry
  // and the export folder.
  const std::vector<std::string> orphans = {dead + "0", "notes/" + dead + "1",
                                            "docs/agent/" + dead + "2"};
  const std::vector<std::pair<std::string, Json>> runs = {
      {"tessel_docs_export", Json::object()},
      {"tessel_page_export", {{"page_id", "p1"}, {"path", "notes/plan.md"}}},
      {"tessel_page_import", {{"path", "notes/plan.md"}}},
  };
  for (const auto& [tool, args] : runs) {
    SCOPED_TRACE(tool);
    // Written again for each tool, as the run before has removed them. Otherwise the second and
    // third tool would pass without doing anything.
    for (const std::string& orphan : orphans) write(orphan, "x");
    write(alive, "x");
    // The process is gone here too, but no manifest entry or setting leads to this folder, so the
    // file must stay.
    write("other/" + dead + "4", "x");
    run(tool, args);
    for (const std::string& orphan : orphans) EXPECT_FALSE(fs::exists(root_ / orphan)) << orphan;
    EXPECT_TRUE(fs::exists(root_ / alive));
    EXPECT_TRUE(fs::exists(root_ / "other" / (dead + "4")));
  }
}

// The tools of the docs canvas read canvas by one rule, the page export and import by the rule
// of the page tools the engine runs; each refusal has one wording.
TEST_F(SyncTools, CanvasIsReadByTheRuleOfItsKindOfTool) {
  // The import cases need a file in the manifest.
  run("tessel_page_export", {{"page_id", "p1"}, {"path", "p.md"}});
  const std::string docs_refusal =
      "canvas must be the name of a canvas — omit it for the configured docs canvas.";
  const std::string pages_refusal =
      "canvas must be the name of a canvas — omit it for the connection's default canvas.";
  // Takes args by value, so the shared argument objects below stay without a canvas.
  const auto with = [](Json args, Json canvas) {
    args["canvas"] = std::move(canvas);
    return args;
  };
  const Json docs = Json::object();
  const Json page = {{"page_id", "p1"}, {"path", "c.md"}};
  const Json import = {{"path", "p.md"}};
  struct Case {
    std::string_view name;
    std::string tool;
    Json args;
    std::string addressed;  // the canvas the engine is asked about, when not refused
    // Left empty in the cases that must succeed; the loop chooses its branch by this.
    std::string refused = "";
  };
  // The two rules differ for empty and blank text. A docs export refuses both. A page export takes
  // the empty text as the home workspace and passes "  " on as a name. Null counts as absent for
  // both, and a number is refused by both.
  const Case cases[] = {
      {"docs export without canvas", "tessel_docs_export", docs, "agent_docs"},
      {"docs export with null", "tessel_docs_export", with(docs, nullptr), "agent_docs"},
      {"docs export with a name", "tessel_docs_export", with(docs, "team_docs"), "team_docs"},
      {"docs export with a blank", "tessel_docs_export", with(docs, "  "), "", docs_refusal},
      {"docs export with the empty text", "tessel_docs_export", with(docs, ""), "", docs_refusal},
      {"docs export with a number", "tessel_docs_export", with(docs, 5), "", docs_refusal},
      {"page export without canvas", "tessel_page_export", page, ""},
      {"page export with null", "tessel_page_export", with(page, nullptr), ""},
      {"page export with a name", "tessel_page_export", with(page, "Work"), "Work"},
      {"page export with the empty text, the home workspace", "tessel_page_export", with(page, ""),
       ""},
      {"page export with a blank, a name as given", "tessel_page_export", with(page, "  "), "  "},
      {"page export with a number", "tessel_page_export", with(page, 5), "", pages_refusal},
      {"page export with a list", "tessel_page_export", with(page, Json::array({"Work"})), "",
       pages_refusal},
      {"import without canvas: the exported one", "tessel_page_import", import, ""},
      {"import with a name", "tessel_page_import", with(import, "Work"), "Work"},
      {"import with a number", "tessel_page_import", with(import, 5), "", pages_refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = client_.calls().size();
    if (!c.refused.empty()) {
      EXPECT_EQ(refusal(c.tool, c.args), c.refused);
      // The refusal comes before any request to the engine, so a bad canvas costs no call.
      EXPECT_EQ(client_.calls().size(), before);
      continue;
    }
    EXPECT_EQ(refusal(c.tool, c.args), "no error");
    const auto calls = client_.calls();
    ASSERT_GT(calls.size(), before);
    // The entry at index before is the first request made by this run, whatever earlier cases
    // sent.
    EXPECT_EQ(calls[before].canvas, c.addressed);
  }
}

TEST_F(SyncTools, ImportWritesTheEditBackKeepingTheSentinel) {
  run("tessel_docs_export", Json::object());
  const std::string rel = "docs/agent/deploy.md";
  // The body still matches the hash in the manifest, so the import reports 0 blocks and sends no
  // update.
  EXPECT_EQ(core::json_text(run("tessel_page_import", {{"path", rel}})),
            R"({"page_id": "doc-1", "blocks_written": 0, "path": "docs/agent/deploy.md"})");
  EXPECT_EQ(updates(), 0);  // an unedited file is not written back

  write(rel, read(rel) + "1. Verify\n");
  // The leading "./" is normalised away, so the path still finds its manifest entry. The count is
  // 4 because the hidden sentinel block is written along with the three list items.
  EXPECT_EQ(core::json_text(run("tessel_page_import", {{"path", "./" + rel}})),
            R"({"page_id": "doc-1", "blocks_written": 4, "path": "docs/agent/deploy.md"})");
  const Json& page = pages_["doc-1"];
  EXPECT_EQ(core::json_text(page["blocks"]),
            "[{\"block_type\": \"paragraph\", \"text\": " + core::json_text(SENTINEL) +
                R"(}, {"block_type": "numbered", "text": "Build"}, {"block_type": "numbered", )"
                R"("text": "Ship"}, {"block_type": "numbered", "text": "Verify"}])");
  const Json entry = manifest()["files"][rel];
  // The manifest takes over the stamp set by the write. With the old one, the next import of this
  // file would be refused as stale because of the import's own change.
  EXPECT_EQ(entry["updated_at"], page["updated_at"]);
  EXPECT_EQ(entry["sha256"], export_::sha256_text("1. Build\n1. Ship\n1. Verify"));
}

TEST_F(SyncTools, ImportReadsOnlyWhatWasExported) {
  write("README.md",
        "# Notes\n<!-- tessel:begin name=other -->\nNot the page\n"
        "<!-- tessel:end name=other -->\n");
  // README.md has no section of this name yet, so the export adds one beside the section already
  // there.
  run("tessel_page_export", {{"page_id", "p1"}, {"path", "README.md"}, {"section", "plan"}});
  run("tessel_page_export", {{"page_id", "p1"}, {"path", "plan.md"}});
  // The manifest decides what may be imported. Taking the text of another section would overwrite
  // the page with something that never came from it.
  const std::vector<Refusal> cases = {
      {"another section of the file",
       {{"path", "README.md"}, {"section", "other"}},
       "README.md holds its page in the section 'plan' — import it with section='plan' or "
       "without section."},
      {"a section of a file exported whole",
       {{"path", "plan.md"}, {"section", "other"}},
       "plan.md was exported as a whole file — import it without section."},
  };
  expect_refusals("tessel_page_import", cases);
  EXPECT_EQ(updates(), 0);
}

TEST_F(SyncTools, ImportRefusesAStaleFile) {
  run("tessel_page_export", {{"page_id", "p1"}, {"path", "plan.md"}});
  write("plan.md", read("plan.md") + "- [ ] Announce\n");
  const std::string stale =
      "plan.md changed in Tessel since it was exported, so importing would overwrite that "
      "change — export it again, merge your edits into the new file, then import it.";
  // The page now differs from the stamp recorded at export, which the import sees when it reads
  // the page, before sending any write.
  pages_["p1"]["updated_at"] = stamp();
  EXPECT_EQ(refusal("tessel_page_import", {{"path", "plan.md"}}), stale);
  EXPECT_EQ(updates(), 0);

  // Changed between the read and the write: the engine's 409 is the same refusal.
  run("tessel_page_export", {{"page_id", "p1"}, {"path", "plan.md"}});
  write("plan.md", read("plan.md") + "- [ ] Announce\n");
  // The page read still shows the expected stamp and only the write fails, as when someone else
  // saves in between.
  client_.script().update_page = [](const std::string&, const std::string&, const Json&,
                                    const Json&) -> Json {
    throw engine::StatusError("stale", {.status = 409, .body = "{}"});
  };
  EXPECT_EQ(refusal("tessel_page_import", {{"path", "plan.md"}}), stale);

  EXPECT_EQ(refusal("tessel_page_import", {{"path", "other.md"}}),
            "other.md is not in the export manifest — only a file written by tessel_page_export "
            "or tessel_docs_export can be imported.");
  // The manifest still lists the file, so the message must say that the file is gone and not that
  // it was never exported.
  fs::remove(root_ / "plan.md");
  EXPECT_EQ(refusal("tessel_page_import", {{"path", "plan.md"}}),
            "plan.md no longer exists in the repository — nothing to import.");
}

// Every doc is exported, not only those of the first 50 pages; what is left out is named.
TEST_F(SyncTools, DocsExportWritesEveryDocOrNamesTheOnesItLeftOut) {
  // Starting the numbers at 100 gives all ids three digits, so their order as text is also their
  // order as numbers.
  for (int i = 0; i < 60; ++i)
    add_doc("doc-p" + std::to_string(100 + i), "doc-" + std::to_string(i));
  // 999 sorts after the other ids, so the doc added in the loop keeps the file name and this one
  // is reported.
  add_doc("doc-p999", "doc-7");  // a second doc of that name, listed after the first
  const Json result = run("tessel_docs_export", Json::object());
  // There are 62 docs: doc-1, the 60 from the loop and the second doc-7. Leaving out that
  // duplicate gives 61 files.
  EXPECT_EQ(result["written"].size(), 61u);
  EXPECT_EQ(manifest()["files"].size(), 61u);
  EXPECT_EQ(core::json_text(result["not_exported"]),
            R"([{"name": "doc-7", "page_id": "doc-p999", "reason": "an earlier page of the docs )"
            R"(canvas holds a doc of this name, exported as docs/agent/doc-7.md \u2014 rename or )"
            R"(delete one of the two, then export again"}])");
  EXPECT_FALSE(result.contains("incomplete"));

  // Now 202 docs exist. The first 200 by id are doc-1 and doc-p100 to doc-p298, so doc-p299 and
  // doc-p999 lie past the bound and the result must say that it is incomplete.
  for (int i = 60; i < 200; ++i)
    add_doc("doc-p" + std::to_string(100 + i), "doc-" + std::to_string(i));
  EXPECT_EQ(run("tessel_docs_export", Json::object())["incomplete"],
            "the docs canvas holds more than 200 pages — docs on the pages after the first 200 "
            "were not read, so not exported; delete pages that are no longer needed from the docs "
            "canvas, then export again");
}

// One line-end rule for writing, hashing and reading back: page text with CR LF exports to a
// file the next export leaves alone and the check's hash agrees with.
TEST_F(SyncTools, CarriageReturnsInPageTextExportAsLineFeeds) {
  // Holds a CR LF pair and a lone CR. Each counts as one line end, so the text has three lines
  // without an empty one between them.
  add_page("cr", "Two lines", {{{"block_type", "paragraph"}, {"text", "one\r\ntwo\rthree"}}});
  // The file's own line ends are CR LF, to show that converting the page text leaves the text
  // around the section alone.
  write("README.md", "# Readme\r\n");
  const Json page_file = {{"page_id", "cr"}, {"path", "cr.md"}};
  const Json section = {{"page_id", "cr"}, {"path", "README.md"}, {"section", "s"}};
  for (const Json& args : {page_file, section}) {
    SCOPED_TRACE(core::json_text(args));
    EXPECT_EQ(run("tessel_page_export", args)["written"], true);
    // Fails if the text being written and the text read back treat line ends differently, since
    // the file would then look changed on every export.
    EXPECT_EQ(run("tessel_page_export", args)["written"], false);
    const std::string rel = args["path"];
    EXPECT_EQ(manifest()["files"][rel]["sha256"], export_::sha256_text("one\ntwo\nthree"));
  }
  EXPECT_EQ(read("cr.md").find('\r'), std::string::npos);
  // The heading keeps its CR LF, while the added section and the blank line before it use LF.
  EXPECT_EQ(read("README.md"),
            "# Readme\r\n\n<!-- tessel:begin name=s -->\none\ntwo\nthree\n"
            "<!-- tessel:end name=s -->\n");
}

// An import writes back the blocks nobody edited as the page held them, and refuses an edit
// of a block the Markdown cannot carry, naming it.
TEST_F(SyncTools, ImportKeepsTheBlocksNobodyTouched) {
  // Callout and embed have types the Markdown cannot carry, and the quote has a color it does not
  // show. All of that has to come from the page when the file is imported.
  add_page("mixed", "Mixed",
           {{{"order", 0}, {"block_type", "callout"}, {"text", "Heads up"}, {"variant", "warning"}},
            {{"order", 1}, {"block_type", "embed"}, {"url", "https://example.com/v"}},
            {{"order", 2}, {"block_type", "quote"}, {"text", "Said once"}, {"color", "blue"}},
            {{"order", 3}, {"block_type", "paragraph"}, {"text", "The old plan."}}});
  run("tessel_page_export", {{"page_id", "mixed"}, {"path", "mixed.md"}});
  const std::string exported = read("mixed.md");
  write("mixed.md", core::replace_all(exported, "old plan", "new plan"));
  // All 4 blocks are written although one was edited, because a write replaces the page's whole
  // list of blocks.
  EXPECT_EQ(run("tessel_page_import", {{"path", "mixed.md"}})["blocks_written"], 4);
  // The order field is not sent back, the position in the list stands for it. Variant, url and
  // color survive, and just the paragraph has new text.
  EXPECT_EQ(core::json_text(pages_["mixed"]["blocks"]),
            R"([{"block_type": "callout", "text": "Heads up", "variant": "warning"}, )"
            R"({"block_type": "embed", "url": "https://example.com/v"}, )"
            R"({"block_type": "quote", "text": "Said once", "color": "blue"}, )"
            R"({"block_type": "paragraph", "text": "The new plan."}])");

  // Exports the page as the import left it, so the next edit is compared with its present state.
  run("tessel_page_export", {{"page_id", "mixed"}, {"path", "mixed.md"}});
  write("mixed.md", core::replace_all(read("mixed.md"), "Heads up", "Heads down"));
  // The first import already wrote once, so the check is that the count does not grow, not that it
  // is zero.
  const int before = updates();
  // The message counts blocks from 1, so the callout that began with order 0 is block 1. It quotes
  // the page's text, not the edited one, so the agent knows what to restore.
  EXPECT_EQ(refusal("tessel_page_import", {{"path", "mixed.md"}}),
            "mixed.md: the edit touches block 1 of the page, a callout block 'Heads up', whose "
            "type the Markdown file cannot carry — nothing was imported. Undo that edit in the "
            "file, or make it in Tessel, then import again.");
  EXPECT_EQ(updates(), before);
}

}  // namespace
}  // namespace tessel::synctools
