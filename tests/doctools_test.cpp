// The doc tools on a docs canvas kept in memory behind the scripted client, the
// digest and setup note on ordinary results, and the start-up read.
#include "doctools/doctools.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "support/fake_client.hpp"

namespace tessel::doctools {
namespace {

using refresh::DocInfo;

engine::StatusError status(int code, std::string body, bool missing_canvas = false) {
  engine::Response r{.status = code, .body = std::move(body)};
  if (missing_canvas) r.headers = {{"X-Tessel-Error", "canvas_not_found"}};
  return engine::StatusError("HTTP " + std::to_string(code), std::move(r));
}

// One canvas as the engine keeps it: pages in creation order, a new updated_at
// on every write, 409 for a stale one, and the missing-canvas signal while it
// holds no page.
struct Canvas {
  std::vector<Json> pages;  // details
  int ids = 0;
  int stamps = 0;

  Json* page(const std::string& id) {
    for (Json& p : pages) {
      if (p["page_id"] == id) return &p;
    }
    return nullptr;
  }
  static Json numbered(const Json& blocks) {
    Json out = Json::array();
    for (const Json& b : blocks) {
      Json n = {{"order", out.size()}};
      for (auto it = b.begin(); it != b.end(); ++it) n[it.key()] = it.value();
      out.push_back(std::move(n));
    }
    return out;
  }
  std::string stamp() { return "2026-12-19T10:00:" + std::to_string(10 + stamps++) + "Z"; }
  Json& add(const std::string& title, const Json& blocks, const std::string& state = "none") {
    pages.push_back({{"page_id", "p" + std::to_string(++ids)},
                     {"title", title},
                     {"updated_at", stamp()},
                     {"blocks", numbered(blocks)},
                     {"instruction", {{"state", state}}}});
    return pages.back();
  }
  // A doc page as an agent would have saved it.
  Json& add_doc(const std::string& name, const std::string& kind, const std::string& body,
                const std::string& state = "none", bool pinned = false,
                const std::string& when = "") {
    Json blocks = refresh::markdown_to_blocks(body);
    const Json sentinel = {
        {"block_type", "paragraph"},
        {"text", refresh::make_sentinel(name, kind, {.when_to_use = when, .pinned = pinned})}};
    blocks.insert(blocks.begin(), sentinel);
    return add(name, blocks, state);
  }

  void serve(testing::FakeClient& client) {
    auto& s = client.script();
    s.list_pages = [this](const engine::ListPagesOptions&) -> Json {
      if (pages.empty()) throw status(404, R"({"detail": "canvas not found"})", true);
      Json rows = Json::array();
      for (const Json& p : pages) {
        rows.push_back(
            {{"page_id", p["page_id"]}, {"title", p["title"]}, {"updated_at", p["updated_at"]}});
      }
      return {{"pages", rows}, {"has_more", false}};
    };
    s.get_page = [this](const std::string& id) -> Json {
      if (Json* p = page(id)) return *p;
      throw status(404, R"({"detail": "page not found"})");
    };
    s.create_page = [this](const std::string& title, const Json& blocks) {
      return add(title, blocks);
    };
    s.update_page = [this](const std::string& id, const std::string& title, const Json& blocks,
                           const Json& expected) -> Json {
      Json* p = page(id);
      if (!p) throw status(404, R"({"detail": "page not found"})");
      if ((*p)["updated_at"] != expected) throw status(409, R"({"detail": "stale"})");
      (*p)["title"] = title;
      (*p)["blocks"] = numbered(blocks);
      (*p)["updated_at"] = stamp();
      if ((*p)["instruction"]["state"] == "approved") (*p)["instruction"]["state"] = "changed";
      return *p;
    };
    s.delete_page = [this](const std::string& id) {
      const auto before = pages.size();
      std::erase_if(pages, [&](const Json& p) { return p["page_id"] == id; });
      if (pages.size() == before) throw status(404, R"({"detail": "page not found"})");
    };
  }
};

constexpr double NOON = 1797681600.0;  // 2026-12-19T12:00:00Z

class DocTools : public ::testing::Test {
 protected:
  DocTools() { docs.serve(client); }

  Json run(const std::string& tool, const Json& args) {
    return run_doc_tool(tool, client, args, session);
  }
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : client.calls()) {
      if (c.method == "create_page" || c.method == "update_page" || c.method == "delete_page") {
        out.push_back(c.method);
      }
    }
    return out;
  }
  DocInfo read(const Json& page) const { return *refresh::doc_from_page(Json::object(), page); }

  Canvas docs;
  testing::FakeClient client{"home"};
  Session session{{.enabled = true}, {.wall_clock = [] { return NOON; }}};
};

TEST_F(DocTools, SaveRefusesABadCallWithTheRemedyAndWritesNothing) {
  docs.add_doc("house-style", "doc", "Write in British English.");
  docs.add_doc("learnings", "learnings", "- 2026-12-01: a lesson");
  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  const Json ok = {{"name", "release-checklist"}, {"kind", "doc"}, {"body", "Run the tests."}};
  const auto with = [&](const char* key, Json value) {
    Json a = ok;
    a[key] = std::move(value);
    return a;
  };
  const Case cases[] = {
      {"no name",
       {{"kind", "doc"}, {"body", "x"}},
       "tessel_doc_save needs name — pass the doc's name, such as 'release-checklist'."},
      {"capital letters and a blank", with("name", "Release Checklist"),
       "'Release Checklist' is no valid doc name — use a lower-case slug of 1 to 64 characters "
       "from a-z, 0-9, '.', '_' and '-' that starts with a letter or a digit, such as "
       "'release-checklist'."},
      {"a final line feed the sentinel would drop", with("name", "ok\n"),
       "'ok\\n' is no valid doc name — use a lower-case slug of 1 to 64 characters from a-z, "
       "0-9, '.', '_' and '-' that starts with a letter or a digit, such as "
       "'release-checklist'."},
      {"a name that is no text", with("name", 7),
       "name must be a text — pass it as a JSON string."},
      {"learnings are appended elsewhere", with("kind", "learnings"),
       "learnings are written with tessel_learn, which appends a dated entry — save a doc with "
       "kind='doc' or kind='skill'."},
      {"an unknown kind", with("kind", "rule"),
       "kind must be 'doc' or 'skill', not 'rule' — use 'doc' for a standing doc and 'skill' for "
       "a procedure."},
      {"a pin given as a text", with("pinned", "false"),
       "pinned must be true or false — pass it as a JSON boolean."},
      {"a blank body", with("body", "  \n"),
       "tessel_doc_save needs body — pass the doc's Markdown text."},
      {"a body over the limit", with("body", std::string(24001, 'x')),
       "the body has 24,001 characters, over the limit of 24,000 — shorten it or split it into "
       "several docs."},
      {"a trigger over the limit", with("when_to_use", std::string(201, 'x')),
       "when_to_use has 201 characters, over the limit of 200 — shorten the trigger to what a "
       "session needs to decide whether to load it."},
      {"a trigger of two lines", with("when_to_use", "when fixing\na bug"),
       "when_to_use must be one line — put the trigger on a single line and the details in the "
       "body."},
      {"a skill without a trigger", with("kind", "skill"),
       "a skill needs a when_to_use trigger — pass one line that says when a session should load "
       "it."},
      {"a revision without the updated_at it revised", with("name", "house-style"),
       "'house-style' already exists — read it with tessel_doc_get, revise that text and pass "
       "its updated_at as expected_updated_at."},
      {"a learnings log is never overwritten", with("name", "learnings"),
       "'learnings' is a learnings log, which is never overwritten — add to it with "
       "tessel_learn."},
      {"a canvas that is no name", with("canvas", ""),
       "canvas must be the name of a canvas — omit it for the configured docs canvas."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run("tessel_doc_save", c.args);
      ADD_FAILURE() << "not refused";
    } catch (const ToolInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(DocTools, FirstSaveCreatesTheCanvasAndSeedsTheGuide) {
  const Json saved = run("tessel_doc_save", {{"name", "house-style"},
                                             {"kind", "doc"},
                                             {"body", "# Style\n\nWrite in British English."},
                                             {"pinned", true}});
  EXPECT_EQ(core::json_text(saved), R"({"name": "house-style", "kind": "doc", "approval": "none", )"
                                    R"("updated_at": "2026-12-19T10:00:11Z"})");
  ASSERT_EQ(docs.pages.size(), 2u);
  const DocInfo guide = read(docs.pages[0]);
  EXPECT_EQ(guide.name, refresh::GUIDE_DOC_NAME);
  EXPECT_EQ(guide.title, "Agent memory guide");
  EXPECT_EQ(guide.when_to_use, refresh::GUIDE_DOC_WHEN);
  EXPECT_FALSE(guide.pinned);
  EXPECT_EQ(guide.body,
            refresh::blocks_to_markdown(refresh::markdown_to_blocks(refresh::GUIDE_DOC_BODY)));
  const DocInfo doc = read(docs.pages[1]);
  EXPECT_EQ(doc.title, "House style");
  EXPECT_TRUE(doc.pinned);
  EXPECT_EQ(doc.body, "# Style\n\nWrite in British English.");

  // The canvas exists now: the next save seeds nothing.
  run("tessel_doc_save", {{"name", "naming"}, {"kind", "doc"}, {"body", "Slugs."}});
  EXPECT_EQ(docs.pages.size(), 3u);
}

TEST_F(DocTools, ARevisionKeepsWhatItDoesNotRestateAndAStaleOneChangesNothing) {
  const Json& page = docs.add_doc("fix-bugs", "skill", "1. Reproduce\n2. Fix", "approved", true,
                                  "when fixing a bug");
  const std::string current = page["updated_at"];
  const Json revised = run("tessel_doc_save", {{"name", "fix-bugs"},
                                               {"kind", "skill"},
                                               {"body", "1. Reproduce\n2. Test\n3. Fix"},
                                               {"expected_updated_at", current}});
  // The engine's approval of the old text lapses with the edit.
  EXPECT_EQ(revised["approval"], "changed");
  const DocInfo d = read(docs.pages[0]);
  EXPECT_EQ(d.when_to_use, "when fixing a bug");
  EXPECT_TRUE(d.pinned);
  EXPECT_EQ(d.title, "fix-bugs");
  EXPECT_EQ(d.body, "1. Reproduce\n1. Test\n1. Fix");

  const Json before = docs.pages;
  try {
    run("tessel_doc_save", {{"name", "fix-bugs"},
                            {"kind", "skill"},
                            {"body", "overwrite"},
                            {"expected_updated_at", current}});
    ADD_FAILURE() << "a stale save went through";
  } catch (const ToolInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'fix-bugs' changed since the version you revised — nothing was saved; read it "
              "again with tessel_doc_get, merge your change into the current text and save it "
              "with the new updated_at.");
  }
  EXPECT_EQ(Json(docs.pages), before);
}

TEST_F(DocTools, RefreshAgreesWithTheDigestOnWhatIsAnInstruction) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.add_doc("fix-bugs", "skill", "Reproduce first.", "approved", false, "when fixing a bug");
  docs.add_doc("draft-rule", "doc", "Maybe.", "none", true);
  docs.add_doc("old-rule", "learnings", "Edited.", "changed", true);
  docs.add_doc("notes", "doc", "Just notes.", "approved");
  docs.add_doc(std::string(refresh::TESSEL_FIRST_NAME), "doc",
               std::string(refresh::TESSEL_FIRST_SEEDED_BODIES[0]), "approved", true);
  const Json out = run("tessel_docs_refresh", Json::object());
  EXPECT_EQ(core::json_text(out),
            R"({"instructions": [{"name": "house-style", "body": "British English."}], )"
            R"("skills": [{"name": "fix-bugs", "when_to_use": "when fixing a bug"}], )"
            R"("requested": [{"name": "draft-rule", "kind": "doc"}, )"
            R"({"name": "old-rule", "kind": "learnings"}]})");

  std::vector<DocInfo> scanned;
  for (const Json& p : docs.pages) scanned.push_back(read(p));
  const Json digest = *refresh::build_digest(scanned, {.now = NOON});
  EXPECT_EQ(digest["instructions"], Json({"house-style"}));
  EXPECT_EQ(digest["skills"][0]["name"], "fix-bugs");
  EXPECT_EQ(digest["requested"].size(), 2u);
}

TEST_F(DocTools, RefreshTellsAnUnreportingEngineAndAnEmptyCanvas) {
  const Json empty = run("tessel_docs_refresh", Json::object());
  EXPECT_EQ(core::json_text(empty),
            R"({"instructions": [], "skills": [], "requested": [], "setup": )" +
                core::json_text(Json(refresh::SETUP_NOTE)) + "}");

  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.pages[0].erase("instruction");
  const Json unreported = run("tessel_docs_refresh", Json::object());
  EXPECT_EQ(core::json_text(unreported),
            R"({"instructions": [], "skills": [], "requested": [{"name": "house-style", )"
            R"("kind": "doc"}], "note": )" +
                core::json_text(Json(refresh::UNREPORTED_NOTE)) + "}");
}

TEST_F(DocTools, ListGetAndDelete) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.add_doc("fix-bugs", "skill", "Reproduce first.", "none", false, "when fixing a bug");
  EXPECT_EQ(core::json_text(run("tessel_doc_list", {{"kind", "skill"}})),
            R"({"docs": [{"name": "fix-bugs", "kind": "skill", "title": "fix-bugs", )"
            R"("when_to_use": "when fixing a bug", "pinned": false, "approval": "none", )"
            R"("updated_at": "2026-12-19T10:00:11Z"}]})");
  EXPECT_EQ(run("tessel_doc_list", Json::object())["docs"].size(), 2u);
  EXPECT_THROW(run("tessel_doc_list", {{"kind", "rule"}}), ToolInputError);

  EXPECT_EQ(core::json_text(run("tessel_doc_get", {{"name", "house-style"}})),
            R"({"name": "house-style", "kind": "doc", "title": "house-style", "when_to_use": "", )"
            R"("pinned": true, "approval": "approved", "updated_at": "2026-12-19T10:00:10Z", )"
            R"("body": "British English."})");
  try {
    run("tessel_doc_get", {{"name", "nope"}});
    ADD_FAILURE() << "no refusal";
  } catch (const ToolInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "there is no doc named 'nope' — tessel_doc_list shows every saved doc.");
  }

  EXPECT_EQ(core::json_text(run("tessel_doc_delete", {{"name", "fix-bugs"}})),
            R"({"name": "fix-bugs", "deleted": true})");
  EXPECT_EQ(core::json_text(run("tessel_doc_delete", {{"name", "fix-bugs"}})),
            R"({"name": "fix-bugs", "deleted": false})");
  EXPECT_EQ(docs.pages.size(), 1u);
}

TEST_F(DocTools, TheCanvasArgumentNamesTheDocsCanvasOfOneCall) {
  run("tessel_doc_list", {{"canvas", "team_docs"}});
  run("tessel_doc_list", Json::object());
  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].canvas, "team_docs");
  EXPECT_EQ(calls[1].canvas, "agent_docs");
}

TEST_F(DocTools, LearnAppendsDatedEntriesAndNeverOverwrites) {
  const Json first = run("tessel_learn", {{"lesson", "The build needs\n  -j 8."}});
  EXPECT_EQ(first["name"], "learnings");
  EXPECT_EQ(first["entries"], 1);
  ASSERT_EQ(docs.pages.size(), 2u);  // the guide is seeded with the new canvas
  EXPECT_EQ(read(docs.pages[1]).kind, "learnings");

  // Someone edits the log between our read and our write: the append is read again.
  bool edited = false;
  auto update = client.script().update_page;
  client.script().update_page = [&](const std::string& id, const std::string& title,
                                    const Json& blocks, const Json& expected) {
    if (!edited) {
      edited = true;
      Json& log = *docs.page(id);
      log["blocks"].push_back({{"order", 9}, {"block_type", "bulleted"}, {"text", "by hand"}});
      log["updated_at"] = docs.stamp();
    }
    return update(id, title, blocks, expected);
  };
  const Json second = run("tessel_learn", {{"lesson", "Flaky test."}, {"topic", "ci"}});
  EXPECT_EQ(second["entries"], 3);
  EXPECT_EQ(second["updated_at"], docs.pages[1]["updated_at"]);
  EXPECT_EQ(read(docs.pages[1]).body,
            "- 2026-12-19: The build needs -j 8.\n- by hand\n- 2026-12-19 (ci): Flaky test.");
}

TEST_F(DocTools, LearnStopsWhenTheLogKeepsChanging) {
  docs.add_doc("learnings", "learnings", "- old");
  client.script().update_page = [](const std::string&, const std::string&, const Json&,
                                   const Json&) -> Json { throw status(409, "{}"); };
  try {
    run("tessel_learn", {{"lesson", "x"}});
    ADD_FAILURE() << "no refusal";
  } catch (const ToolInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the learnings log kept changing while the lesson was added — nothing was "
              "overwritten; call tessel_learn again.");
  }
  EXPECT_EQ(read(docs.pages[0]).body, "- old");
}

// ---- What rides on ordinary results ------------------------------------------

class Results : public DocTools {
 protected:
  Json annotate(Json result, Session& s, bool setup = true) {
    annotate_result(result, client, s, setup);
    return result;
  }
};

TEST_F(Results, TheDigestRidesOnTheFirstResultAndAgainAfterTheConfiguredCalls) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  double now = 0;
  Session s({.enabled = true, .calls = 3},
            {.clock = [&] { return now; }, .wall_clock = [] { return NOON; }});
  std::vector<bool> carried;
  for (int i = 0; i < 5; ++i)
    carried.push_back(annotate({{"ok", true}}, s).contains("standing_docs"));
  EXPECT_EQ(carried, (std::vector<bool>{true, false, false, true, false}));

  // The digest is build_digest's over what the scan read, made at the session's time.
  Session fresh({.enabled = true}, {.wall_clock = [] { return NOON; }});
  const std::vector<DocInfo> scanned = {read(docs.pages[0])};
  EXPECT_EQ(
      annotate({{"ok", true}}, fresh),
      Json({{"ok", true}, {"standing_docs", *refresh::build_digest(scanned, {.now = NOON})}}));
}

TEST_F(Results, SetupRidesWhileTheCanvasHoldsNoDoc) {
  struct Case {
    const char* name;
    refresh::DocsConfig config;
    bool setup;
    Json result;
    Json expected;
  };
  const Json setup = refresh::SETUP_NOTE;
  const Case cases[] = {
      {"an empty canvas",
       {.enabled = true},
       true,
       {{"ok", true}},
       {{"ok", true}, {"setup", setup}}},
      {"a read-only connection", {.enabled = true}, false, {{"ok", true}}, {{"ok", true}}},
      {"docs not enabled", {}, true, {{"ok", true}}, {{"ok", true}}},
      {"a result that is no object", {.enabled = true}, true, Json::array({1}), Json::array({1})},
      {"the engine's own keys",
       {.enabled = true},
       true,
       {{"setup", "engine"}, {"standing_docs", "engine"}},
       {{"setup", "engine"}, {"standing_docs", "engine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.config);
    EXPECT_EQ(annotate(c.result, s, c.setup), c.expected);
  }
  // A save ends it.
  Session s({.enabled = true});
  EXPECT_TRUE(annotate({{"ok", true}}, s).contains("setup"));
  run_doc_tool("tessel_doc_save", client, {{"name", "a"}, {"kind", "doc"}, {"body", "b"}}, s);
  EXPECT_FALSE(annotate({{"ok", true}}, s).contains("setup"));
}

TEST_F(Results, AFailingEngineLeavesTheResultAloneAndRetriesLater) {
  double now = 100;
  Session s({.enabled = true, .calls = 100}, {.clock = [&] { return now; }});
  client.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
    throw engine::ConnectError("refused");
  };
  EXPECT_EQ(annotate({{"ok", true}}, s), Json({{"ok", true}}));
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.serve(client);
  now = 159;
  EXPECT_FALSE(annotate({{"ok", true}}, s).contains("standing_docs"));
  now = 160;
  EXPECT_TRUE(annotate({{"ok", true}}, s).contains("standing_docs"));
}

TEST_F(Results, NoCallWaitsLongerThanTheBudgetForASlowEngine) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto list = client.script().list_pages;
  client.script().list_pages = [&](const engine::ListPagesOptions& o) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return list(o);
  };
  // The scan's clock stands still, so only the wait runs out of time.
  Session s({.enabled = true}, {.clock = [] { return 0.0; }, .budget_seconds = 0.05});
  EXPECT_EQ(annotate({{"ok", 1}}, s), Json({{"ok", 1}}));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(s.wait_for_build(60));
  // The late digest rides on the next result.
  EXPECT_TRUE(annotate({{"ok", 2}}, s).contains("standing_docs"));
  EXPECT_FALSE(annotate({{"ok", 3}}, s).contains("standing_docs"));
}

TEST_F(Results, ADigestOfACutScanSaysSo) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.add_doc("fix-bugs", "skill", "Reproduce first.", "approved", false, "when fixing a bug");
  // Each reading is 4 s on: the budget of 6 s runs out after the first page.
  Session s({.enabled = true}, {.clock = [n = 0.0]() mutable { return n += 4; }});
  const Json digest = annotate({{"ok", true}}, s)["standing_docs"];
  EXPECT_EQ(digest["instructions"], Json({"house-style"}));
  EXPECT_EQ(core::json_text(digest["notes"]),
            R"({"budget": "registry scan stopped at its 6s time budget after 1 of 2 pages \u2014 )"
            R"(the digest covers what was read; tessel_docs_refresh runs a full scan"})");
  // What the cut left unread may be a doc: no setup on a canvas that looked empty.
  Canvas unread;
  unread.add("not a doc", Json::array());
  unread.add("not read", Json::array());
  unread.serve(client);
  Session cut({.enabled = true}, {.clock = [n = 0.0]() mutable { return n += 4; }});
  EXPECT_EQ(annotate({{"ok", true}}, cut), Json({{"ok", true}}));
}

// ---- The start-up read -----------------------------------------------------

TEST(ReadStanding, TellsTheTruthAboutWhatWasRead) {
  Canvas none;
  Canvas two;
  two.add_doc("house-style", "doc", "British English.", "approved", true);
  two.add_doc("fix-bugs", "skill", "Reproduce first.", "approved", false, "when fixing a bug");
  struct Case {
    const char* name;
    std::function<void(testing::FakeClient&)> engine;
    refresh::RegistryOptions options;
    std::optional<std::vector<std::string>> docs;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a missing canvas holds no docs yet",
       [&](testing::FakeClient& c) { none.serve(c); },
       {},
       std::vector<std::string>{},
       std::nullopt},
      {"the docs",
       [&](testing::FakeClient& c) { two.serve(c); },
       {},
       std::vector<std::string>{"house-style", "fix-bugs"},
       std::nullopt},
      {"more pages than the cap",
       [&](testing::FakeClient& c) {
         two.serve(c);
         c.script().list_pages = [](const engine::ListPagesOptions&) {
           return Json{{"pages", Json::array()}, {"has_more", true}};
         };
       },
       {},
       std::nullopt,
       "the docs canvas holds more than 50 pages"},
      {"a scan cut by its budget",
       [&](testing::FakeClient& c) { two.serve(c); },
       {.budget_seconds = 6.0, .clock = [n = 0.0]() mutable { return n += 4; }},
       std::nullopt,
       "the docs canvas was not read in full within 6 s"},
      {"an engine that is not running",
       [](testing::FakeClient& c) {
         c.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
           throw engine::ConnectError("refused");
         };
       },
       {},
       std::nullopt,
       "the engine is not reachable"},
      {"another 404 is no missing canvas",
       [](testing::FakeClient& c) {
         c.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
           throw status(404, R"({"detail": "no such route"})");
         };
       },
       {},
       std::nullopt,
       "the engine answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClient client;
    c.engine(client);
    const refresh::StandingDocs read = read_standing(client, c.options);
    std::optional<std::vector<std::string>> names;
    if (read.docs) {
      names.emplace();
      for (const DocInfo& d : *read.docs) names->push_back(d.name);
    }
    EXPECT_EQ(names, c.docs);
    EXPECT_EQ(read.error, c.error);
  }
}

}  // namespace
}  // namespace tessel::doctools
