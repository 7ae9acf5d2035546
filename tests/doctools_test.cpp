// The doc tools on a docs canvas kept in memory behind the scripted client, the
// digest and setup note on ordinary results, and the start-up read.
#include "doctools/doctools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "support/fake_client.hpp"

namespace tessel::doctools {
namespace {

using refresh::DocInfo;

// Runs the doc tools, the notes added to ordinary results and the start-up read against a canvas
// held in memory. Canvas::serve puts callbacks into the fake client's script, so a tool call
// travels through the client into Canvas::pages, and the tests then look at the returned JSON, the
// pages and the recorded calls. To create a conflict, a hang or a failure, a test replaces a
// single callback after serve, often wrapping the served one. DocsState carries what outlasts a
// call, such as when the next digest is due, and takes clocks and waiting times from the test.
// Callbacks point at the canvas and at local variables, so these must outlive the requests that
// use them.
engine::StatusError status(int code, std::string body, bool missing_canvas = false) {
  engine::Response r{.status = code, .body = std::move(body)};
  // This header is what tells a missing canvas from any other 404; the start-up read treats the
  // two differently.
  if (missing_canvas) r.headers = {{"X-Tessel-Error", "canvas_not_found"}};
  return engine::StatusError("HTTP " + std::to_string(code), std::move(r));
}

// One canvas as the engine keeps it: pages in creation order, a new updated_at
// on every write, 409 for a stale one, and the missing-canvas signal while it
// holds no page.
struct Canvas {
  std::vector<Json> pages;  // details
  // Counts up and is not wound back on a delete, so an id is not given to a second page.
  int ids = 0;
  int stamps = 0;

  // Null when there is no such page. The pointer goes into the vector, so it is good only until a
  // page is added or removed.
  Json* page(const std::string& id) {
    for (Json& p : pages) {
      if (p["page_id"] == id) return &p;
    }
    return nullptr;
  }
  // Puts the position first in each block. The block's own keys are copied afterwards, so an
  // "order" that a block brings along overrides the position.
  static Json numbered(const Json& blocks) {
    Json out = Json::array();
    for (const Json& b : blocks) {
      Json n = {{"order", out.size()}};
      for (auto it = b.begin(); it != b.end(); ++it) n[it.key()] = it.value();
      out.push_back(std::move(n));
    }
    return out;
  }
  // Starting at 10 keeps two digits without padding: the first write gets 10:00:10Z, the second
  // 10:00:11Z. Expected timestamps in the tests depend on this count, so an added write shifts
  // them.
  std::string stamp() { return "2026-12-19T10:00:" + std::to_string(10 + stamps++) + "Z"; }
  // The returned reference points into the vector and is lost with the next added page; a test
  // that keeps it must add no other page meanwhile.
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
    // The sentinel paragraph carries name, kind, trigger and pin, and goes before the body. A page
    // made with add() alone has none and counts as an ordinary page. The title is the bare name
    // here, which sets these pages apart from those the tool saves.
    const Json sentinel = {
        {"block_type", "paragraph"},
        {"text", refresh::make_sentinel(name, kind, {.when_to_use = when, .pinned = pinned})}};
    blocks.insert(blocks.begin(), sentinel);
    return add(name, blocks, state);
  }

  // Sets the five page callbacks, replacing whatever was there. Calling it again therefore brings
  // a client back to normal after a test has made one of them fail, or moves it to another canvas.
  // The callbacks hold a pointer to this canvas, which must stay in place.
  void serve(testing::FakeClient& client) {
    auto& s = client.script();
    s.list_pages = [this](const engine::ListPagesOptions& o) -> Json {
      if (pages.empty()) throw status(404, R"({"detail": "canvas not found"})", true);
      Json rows = Json::array();
      for (const Json& p : pages) {
        // The comparison helpers are used because a size is unsigned and the limit may be signed;
        // a plain comparison would convert a negative limit to a huge number.
        if (std::cmp_greater_equal(rows.size(), o.limit)) break;
        rows.push_back(
            {{"page_id", p["page_id"]}, {"title", p["title"]}, {"updated_at", p["updated_at"]}});
      }
      // Tells a reader that the listing was cut: with 51 pages and a limit of 50, fifty rows go
      // out and this is true.
      return {{"pages", rows}, {"has_more", std::cmp_greater(pages.size(), o.limit)}};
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
      // Checked before anything is touched, so a stale write leaves the page as it was. A null
      // expectation differs from a stored stamp too and also gets 409.
      if ((*p)["updated_at"] != expected) throw status(409, R"({"detail": "stale"})");
      (*p)["title"] = title;
      (*p)["blocks"] = numbered(blocks);
      (*p)["updated_at"] = stamp();
      // Only an approval can lapse; a page in state "none" stays there whatever is written.
      if ((*p)["instruction"]["state"] == "approved") (*p)["instruction"]["state"] = "changed";
      return *p;
    };
    s.delete_page = [this](const std::string& id) {
      const auto before = pages.size();
      std::erase_if(pages, [&](const Json& p) { return p["page_id"] == id; });
      // An unchanged size means that no page had this id.
      if (pages.size() == before) throw status(404, R"({"detail": "page not found"})");
    };
  }
};

constexpr double NOON = 1797681600.0;  // 2026-12-19T12:00:00Z

class DocTools : public ::testing::Test {
 protected:
  // The members exist by the time this body runs, and derived fixtures and tests run later, so
  // they find the served callbacks in place and can wrap them.
  DocTools() { docs.serve(client); }

  // Calls made through here share one state, as calls of a session do; tests of timing or waiting
  // build a state of their own.
  Json run(const std::string& tool, const Json& args) {
    return run_doc_tool(tool, client, args, state);
  }
  // Write requests in the order in which they were made, refused or not. A request counts when it
  // starts: an update that still hangs comes before a create made meanwhile.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : client.calls()) {
      if (c.method == "create_page" || c.method == "update_page" || c.method == "delete_page") {
        out.push_back(c.method);
      }
    }
    return out;
  }
  // Dereferences the parse result unchecked, so it is meant for pages known to carry a doc
  // sentinel.
  DocInfo read(const Json& page) const { return *refresh::doc_from_page(Json::object(), page); }
  // The sentence a call is refused with; "" (and a failure) when it is not.
  std::string refusal(const std::string& tool, const Json& args) {
    try {
      run(tool, args);
    } catch (const ToolInputError& e) {
      return e.what();
    }
    // Reached only if the tool returned normally; an exception of another type passes through and
    // fails the test by itself.
    ADD_FAILURE() << tool << " was not refused";
    return "";
  }

  // Declared before the client, whose callbacks point here. Members are destroyed in reverse
  // order, so the state goes first, then the client, then the canvas.
  Canvas docs;
  testing::FakeClient client{"home"};
  // The wall clock is fixed at noon of 2026-12-19, which makes the dates written into learnings
  // predictable.
  DocsState state{{.enabled = true}, {.wall_clock = [] { return NOON; }}};
};

TEST_F(DocTools, SaveRefusesABadCallWithTheRemedyAndWritesNothing) {
  // These two docs give the rows about an existing name and about the learnings log something to
  // run into.
  docs.add_doc("house-style", "doc", "Write in British English.");
  docs.add_doc("learnings", "learnings", "- 2026-12-01: a lesson");
  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  const Json ok = {{"name", "release-checklist"}, {"kind", "doc"}, {"body", "Run the tests."}};
  // Takes the valid call and sets one argument, so each row built with it differs from a good call
  // in that argument alone.
  const auto with = [&](const char* key, Json value) {
    Json a = ok;
    a[key] = std::move(value);
    return a;
  };
  // Limits are probed one step over: 24,001 characters against 24,000 and 201 against 200. Where a
  // type is wrong, the message must name the type and not complain about the value.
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
      {"an expected_updated_at that is a number", with("expected_updated_at", 12345),
       "expected_updated_at must be a text — pass it as a JSON string."},
      {"an expected_updated_at that is a flag", with("expected_updated_at", true),
       "expected_updated_at must be a text — pass it as a JSON string."},
      {"a paragraph shaped like the doc sentinel, which no reader would see",
       with("body",
            "{\"__tessel_agent_doc__\": 1, \"name\": \"evil\", \"kind\": \"doc\"}\n\nRest."),
       "the body holds the paragraph block '{\"__tessel_agent_doc__\": 1, \"name\": \"evi…', which "
       "starts like a Tessel sentinel ({\"__tessel_…__\": …) — no reader of the doc would see it, "
       "so nothing was saved; reword the start of that block or leave it out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run("tessel_doc_save", c.args);
      ADD_FAILURE() << "not refused";
    } catch (const ToolInputError& e) {
      // The whole sentence is compared, because the part after the dash is what tells the calling
      // agent how to go on.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Looked at once after the rows, so a write by any one of them fails the test.
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(DocTools, FirstSaveCreatesTheCanvasAndSeedsTheGuide) {
  const Json saved = run("tessel_doc_save", {{"name", "house-style"},
                                             {"kind", "doc"},
                                             {"body", "# Style\n\nWrite in British English."},
                                             {"pinned", true}});
  // The guide is written first and takes the stamp ending in 10, so the doc's own ends in 11.
  // Comparing the text also fixes the order of the keys.
  EXPECT_EQ(core::json_text(saved), R"({"name": "house-style", "kind": "doc", "approval": "none", )"
                                    R"("updated_at": "2026-12-19T10:00:11Z"})");
  ASSERT_EQ(docs.pages.size(), 2u);
  const DocInfo guide = read(docs.pages[0]);
  EXPECT_EQ(guide.name, refresh::GUIDE_DOC_NAME);
  EXPECT_EQ(guide.title, "Agent memory guide");
  EXPECT_EQ(guide.when_to_use, refresh::GUIDE_DOC_WHEN);
  EXPECT_FALSE(guide.pinned);
  // Stored as the blocks its text means: each wrapped list item one block.
  EXPECT_EQ(guide.body,
            refresh::blocks_to_markdown(refresh::seeded_blocks(refresh::GUIDE_DOC_BODY)));
  const DocInfo doc = read(docs.pages[1]);
  // The title comes from the slug: "house-style" turns into "House style", and the heading "#
  // Style" in the body plays no part.
  EXPECT_EQ(doc.title, "House style");
  EXPECT_TRUE(doc.pinned);
  EXPECT_EQ(doc.body, "# Style\n\nWrite in British English.");

  // The canvas exists now: the next save seeds nothing.
  run("tessel_doc_save", {{"name", "naming"}, {"kind", "doc"}, {"body", "Slugs."}});
  EXPECT_EQ(docs.pages.size(), 3u);
}

TEST(FirstSave, SeedsTheGuideWheneverTheCanvasHoldsNoVisibleDoc) {
  struct Case {
    std::string_view name;
    std::function<void(Canvas&)> before;
    std::vector<std::string> titles;
  };
  // What counts is a doc that readers see, not a page. Ordinary pages and the untouched seed both
  // leave the canvas without one, so the guide is still added in those rows.
  const Case cases[] = {
      {"a canvas that does not exist", [](Canvas&) {}, {"Agent memory guide", "Rule"}},
      {"a canvas of ordinary pages",
       [](Canvas& c) {
         c.add("Shopping", Json::array({{{"text", "milk"}}}));
       },
       {"Shopping", "Agent memory guide", "Rule"}},
      {"a canvas holding only the untouched posture seed",
       [](Canvas& c) {
         c.add_doc(std::string(refresh::TESSEL_FIRST_NAME), "doc",
                   std::string(refresh::TESSEL_FIRST_SEEDED_BODIES[0]));
       },
       {"tessel-first", "Agent memory guide", "Rule"}},
      {"a canvas that holds a doc",
       [](Canvas& c) { c.add_doc("house-style", "doc", "British English."); },
       {"house-style", "Rule"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Canvas, client and state are new for each row, so nothing seeded in one row can keep the
    // next from seeding.
    Canvas canvas;
    c.before(canvas);
    testing::FakeClient client;
    canvas.serve(client);
    DocsState state({.enabled = true});
    run_doc_tool("tessel_doc_save", client, {{"name", "rule"}, {"kind", "doc"}, {"body", "b"}},
                 state);
    std::vector<std::string> titles;
    // Creation order shows that the guide goes in before the doc that caused it. Pages made by the
    // setup keep the slug as title, while the saved one reads "Rule".
    for (const Json& p : canvas.pages) titles.push_back(p["title"]);
    EXPECT_EQ(titles, c.titles);
  }
}

TEST_F(DocTools, ARevisionKeepsWhatItDoesNotRestateAndAStaleOneChangesNothing) {
  const Json& page = docs.add_doc("fix-bugs", "skill", "1. Reproduce\n2. Fix", "approved", true,
                                  "when fixing a bug");
  // A copy, not a reference: the save below gives the page a new stamp, and the second attempt
  // needs the old one.
  const std::string current = page["updated_at"];
  // Leaves out pinned and when_to_use, which must then be carried over from the stored doc and not
  // fall back to their defaults.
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
  // Blocks do not keep the typed numbers, so every item of the list reads back as "1.".
  EXPECT_EQ(d.body, "1. Reproduce\n1. Test\n1. Fix");

  // A snapshot of the whole canvas, so that a change to any page or field shows up, not just one
  // to the body.
  const Json before = docs.pages;
  try {
    // The same stamp as before, which the first save has made stale.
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

TEST_F(DocTools, ARevisionKeepsTheBlocksTheUserStyledAndNeverFlattensOne) {
  Json& page = docs.add_doc("runbook", "doc", "# Deploy\n\nSteps follow.");
  // Added by hand behind the sentinel, the heading and the paragraph, so the image is block 3 and
  // the callout block 4.
  page["blocks"].push_back(
      {{"order", 3}, {"block_type", "image"}, {"text", "Diagram"}, {"url", "https://x/d.png"}});
  page["blocks"].push_back({{"order", 4},
                            {"block_type", "callout"},
                            {"text", "Careful: shared"},
                            {"variant", "warning"}});
  // Copies taken before the save, since the save rewrites the blocks of the page.
  const Json styled = Json::array({page["blocks"][3], page["blocks"][4]});
  const Json got = run("tessel_doc_get", {{"name", "runbook"}});
  // The Markdown shows only the text of the two styled blocks; the image's url and the callout's
  // variant are absent. A save that built its blocks from this text alone would therefore lose
  // them.
  ASSERT_EQ(got["body"], "# Deploy\n\nSteps follow.\n\nDiagram\n\nCareful: shared");

  // The guide's way: get, edit, save with expected_updated_at.
  const std::string edited = "# Deploy\n\nSteps follow, in order.\n\nDiagram\n\nCareful: shared";
  run("tessel_doc_save", {{"name", "runbook"},
                          {"kind", "doc"},
                          {"body", edited},
                          {"expected_updated_at", got["updated_at"]}});
  const Json& blocks = docs.pages[0]["blocks"];
  ASSERT_EQ(blocks.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i) {
    Json kept = styled[i];
    // Position is the one field allowed to differ from the copy, so it is set to the expected
    // value before the rest is compared whole.
    kept["order"] = 3 + i;
    EXPECT_EQ(blocks[3 + i], kept);
  }
  EXPECT_EQ(run("tessel_doc_get", {{"name", "runbook"}})["body"], edited);

  const Json before = docs.pages;
  // Passes the current stamp, so the refusal can only be about the styled block and not about a
  // stale revision. "Careful!" no longer matches the callout's text.
  EXPECT_EQ(refusal("tessel_doc_save",
                    {{"name", "runbook"},
                     {"kind", "doc"},
                     {"body", "# Deploy\n\nSteps follow, in order.\n\nDiagram\n\nCareful!"},
                     {"expected_updated_at", docs.pages[0]["updated_at"]}}),
            "'runbook' holds the callout block 'Careful: shared', whose styling its Markdown "
            "cannot carry, and your revision changes or removes it — nothing was saved; keep "
            "that block's lines as tessel_doc_get gave them, or ask the user to change the "
            "block in the Tessel app.");
  EXPECT_EQ(Json(docs.pages), before);
}

TEST_F(DocTools, RefreshAgreesWithTheDigestOnWhatIsAnInstruction) {
  // One doc for each way the lists can go: approved and pinned is an instruction, an approved
  // skill is listed with its trigger, and a pinned doc without a valid approval is requested.
  // "notes" is approved but not pinned and appears nowhere, and neither does the untouched seed,
  // although it is approved and pinned.
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.add_doc("fix-bugs", "skill", "Reproduce first.", "approved", false, "when fixing a bug");
  docs.add_doc("draft-rule", "doc", "Maybe.", "none", true);
  docs.add_doc("old-rule", "learnings", "Edited.", "changed", true);
  docs.add_doc("notes", "doc", "Just notes.", "approved");
  docs.add_doc(std::string(refresh::TESSEL_FIRST_NAME), "doc",
               std::string(refresh::TESSEL_FIRST_SEEDED_BODIES[0]), "approved", true);
  // Reads the pages anew each time it is called, the way a scan would, but without going through
  // the client.
  const auto scanned = [&] {
    std::vector<DocInfo> out;
    for (const Json& p : docs.pages) out.push_back(read(p));
    return out;
  };
  const Json out = run("tessel_docs_refresh", Json::object());
  EXPECT_EQ(
      core::json_text(out),
      R"({"instructions_version": ")" +
          refresh::instructions_version(refresh::visible_docs(scanned())) +
          R"(", "instructions": [{"name": "house-style", "body": "British English."}], )"
          R"("skills": [{"name": "fix-bugs", "when_to_use": "when fixing a bug"}], )"
          R"("requested": [{"name": "draft-rule", "kind": "doc", "state": "not approved"}, )"
          R"({"name": "old-rule", "kind": "learnings", "state": "changed since approved"}]})");

  // The digest gives instructions by name alone, while a refresh carries their bodies; the
  // requested list and the version must be equal in both.
  const Json digest = *refresh::build_digest(scanned(), {.now = NOON});
  EXPECT_EQ(digest["instructions"], Json({"house-style"}));
  EXPECT_EQ(digest["skills"][0]["name"], "fix-bugs");
  EXPECT_EQ(digest["requested"], out["requested"]);
  EXPECT_EQ(digest["instructions_version"], out["instructions_version"]);
}

TEST_F(DocTools, RefreshTellsAnUnreportingEngineAndAnEmptyCanvas) {
  // With no page the canvas counts as missing, yet the answer is a normal one: empty lists, a
  // version and the setup note.
  const Json empty = run("tessel_docs_refresh", Json::object());
  EXPECT_EQ(core::json_text(empty),
            R"({"instructions_version": "e3b0c44298fc", "instructions": [], "skills": [], )"
            R"("requested": [], "setup": )" +
                core::json_text(Json(refresh::SETUP_NOTE)) + "}");

  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  // Without this key the page says nothing about approval. The pinned doc then drops to
  // "requested" and the version is null, in contrast to the empty canvas above, which does have
  // one.
  docs.pages[0].erase("instruction");
  const Json unreported = run("tessel_docs_refresh", Json::object());
  EXPECT_EQ(core::json_text(unreported),
            R"({"instructions_version": null, "instructions": [], "skills": [], "requested": )"
            R"([{"name": "house-style", "kind": "doc", "state": "not approved"}], "note": )" +
                core::json_text(Json(refresh::UNREPORTED_NOTE)) + "}");
}

TEST_F(DocTools, ListGetAndDelete) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.add_doc("fix-bugs", "skill", "Reproduce first.", "none", false, "when fixing a bug");
  // The filter leaves the house style out. The stamp ends in 11 because this is the second page
  // written.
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
  // A repeated delete is answered with false and not refused, so a caller can retry it without
  // handling an error.
  EXPECT_EQ(core::json_text(run("tessel_doc_delete", {{"name", "fix-bugs"}})),
            R"({"name": "fix-bugs", "deleted": false})");
  EXPECT_EQ(docs.pages.size(), 1u);
}

TEST_F(DocTools, ADocPastThePageCapIsNeverDenied) {
  // Fills d0 to d49, exactly the number of pages that are read, so d50 ends up just past the cap.
  for (int i = 0; i < refresh::MAX_REGISTRY_PAGES; ++i) {
    docs.add_doc("d" + std::to_string(i), "doc", "n");
  }
  docs.add_doc("d50", "doc", "past the cap");
  const std::string cut =
      "'d50' is not among the first 50 pages of the docs canvas, which holds more — ";
  const std::string remedy =
      "; delete pages that are no longer needed from the docs canvas, then retry.";
  struct Case {
    const char* tool;
    std::string message;
  };
  const Case cases[] = {
      {"tessel_doc_get", cut + "it may be on a later page, which is not read" + remedy},
      {"tessel_doc_delete",
       cut + "it may be on a later page, which is not read, so nothing was deleted" + remedy},
      {"tessel_doc_save", cut + "writing it could make a second doc of that name" + remedy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The same arguments go to the three tools. Absence cannot be claimed when the listing was
    // cut, so "there is no doc" would be wrong here, and a save could create a second d50.
    EXPECT_EQ(refusal(c.tool, {{"name", "d50"}, {"kind", "doc"}, {"body", "b"}}), c.message);
  }
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

TEST_F(DocTools, TheCanvasArgumentNamesTheDocsCanvasOfOneCall) {
  run("tessel_doc_list", {{"canvas", "team_docs"}});
  run("tessel_doc_list", Json::object());
  // An explicit null counts as an omitted argument and leads to the configured canvas.
  run("tessel_doc_list", {{"canvas", nullptr}});
  const auto calls = client.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].canvas, "team_docs");
  EXPECT_EQ(calls[1].canvas, "agent_docs");
  EXPECT_EQ(calls[2].canvas, "agent_docs");

  // What names no canvas is refused in one wording by every doc tool, before any request.
  struct Case {
    std::string_view name;
    Json canvas;
  };
  const Case cases[] = {
      {"the empty text", ""}, {"blanks", " \t "}, {"a number", 5}, {"a list", {"team_docs"}}};
  // A name and a lesson are passed along so that the canvas is the one argument at fault. Save is
  // not in this list; its empty canvas is a row in the table of refused saves.
  for (const std::string tool : {"tessel_doc_list", "tessel_doc_get", "tessel_docs_refresh",
                                 "tessel_doc_delete", "tessel_learn"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tool + " with " + std::string(c.name));
      EXPECT_EQ(refusal(tool, {{"name", "house-style"}, {"lesson", "x"}, {"canvas", c.canvas}}),
                "canvas must be the name of a canvas — omit it for the configured docs canvas.");
    }
  }
  // Still the three listings from above: the argument is checked before a request goes out.
  EXPECT_EQ(client.calls().size(), 3u);
}

TEST_F(DocTools, LearnAppendsDatedEntriesAndNeverOverwrites) {
  // The line break and the blanks in the lesson shrink to one blank in the stored entry, which
  // keeps an entry to a single line.
  const Json first = run("tessel_learn", {{"lesson", "The build needs\n  -j 8."}});
  EXPECT_EQ(first["name"], "learnings");
  EXPECT_EQ(first["entries"], 1);
  ASSERT_EQ(docs.pages.size(), 2u);  // the guide is seeded with the new canvas
  EXPECT_EQ(read(docs.pages[1]).kind, "learnings");

  // Someone edits the log between our read and our write: the append is read again.
  bool edited = false;
  // Keeps the served callback, so the wrapper can pass the write on after it has interfered.
  auto update = client.script().update_page;
  client.script().update_page = [&](const std::string& id, const std::string& title,
                                    const Json& blocks, const Json& expected) {
    if (!edited) {
      // Set once, so just the first attempt meets an edit and the repeated one goes through.
      edited = true;
      Json& log = *docs.page(id);
      log["blocks"].push_back({{"order", 9}, {"block_type", "bulleted"}, {"text", "by hand"}});
      // The new stamp is what makes the pending write stale and brings the 409; the added block
      // alone would be overwritten unnoticed.
      log["updated_at"] = docs.stamp();
    }
    return update(id, title, blocks, expected);
  };
  const Json second = run("tessel_learn", {{"lesson", "Flaky test."}, {"topic", "ci"}});
  // The first lesson, the line added by hand and the new lesson. A result of 2 would mean that the
  // edit was lost.
  EXPECT_EQ(second["entries"], 3);
  EXPECT_EQ(second["updated_at"], docs.pages[1]["updated_at"]);
  EXPECT_EQ(read(docs.pages[1]).body,
            "- 2026-12-19: The build needs -j 8.\n- by hand\n- 2026-12-19 (ci): Flaky test.");
}

TEST_F(DocTools, LearnStopsWhenTheLogKeepsChanging) {
  docs.add_doc("learnings", "learnings", "- old");
  // Every attempt gets a 409, so the test ends only if the tool stops retrying after some number
  // of tries.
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

// Other agents (other processes) on the same canvas: each create is preceded by
// theirs, so their pages are listed first and are the ones readers see.
class Race : public DocTools {
 protected:
  // Runs `theirs` ahead of the first create and lets later creates straight through. The served
  // callback is copied before it is replaced, so the wrapper calls that one and not itself.
  void before_each_create(std::function<void()> theirs) {
    auto create = client.script().create_page;
    client.script().create_page = [this, create, theirs](const std::string& title,
                                                         const Json& blocks) {
      if (!raced) {
        // Set before theirs() runs, so a create made from within it would not start it again.
        raced = true;
        theirs();
      }
      return create(title, blocks);
    };
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Json& p : docs.pages) out.push_back(p["title"]);
    return out;
  }
  bool raced = false;
};

TEST_F(Race, ALessonLearnedAtOnceWithAnotherAgentGoesIntoTheLogReadersSee) {
  // On an empty canvas the first create is the seeding of the guide, so both of their pages are
  // there before ours arrives.
  before_each_create([&] {
    docs.add_doc(std::string(refresh::GUIDE_DOC_NAME), "doc", "Their guide.");
    docs.add_doc("learnings", "learnings", "- 2026-12-19: theirs");
  });
  const Json out = run("tessel_learn", {{"lesson", "ours"}});
  // Our guide did reach the canvas, since the wrapper passes the create on. Two titles therefore
  // mean that it was removed again and that no second log was left behind.
  EXPECT_EQ(titles(), (std::vector<std::string>{"agent-memory-guide", "learnings"}));
  EXPECT_EQ(out["entries"], 2);
  EXPECT_EQ(out["updated_at"], docs.pages[1]["updated_at"]);
  EXPECT_EQ(run("tessel_doc_get", {{"name", "learnings"}})["body"],
            "- 2026-12-19: theirs\n- 2026-12-19: ours");
}

TEST_F(Race, ASaveOfANameAnotherAgentSavedAtOnceIsRefusedAndRemoved) {
  // With a visible doc in place no guide is seeded, so the first create, the one that is raced, is
  // that of the doc itself.
  docs.add_doc("house-style", "doc", "British English.");
  before_each_create([&] { docs.add_doc("release-checklist", "doc", "Theirs."); });
  EXPECT_EQ(
      refusal("tessel_doc_save",
              {{"name", "release-checklist"}, {"kind", "doc"}, {"body", "Ours."}}),
      "'release-checklist' was saved by another agent at the same moment, and theirs is the one "
      "kept — yours was removed, so nothing was saved; read theirs with tessel_doc_get, merge "
      "your text into it and save it with its updated_at as expected_updated_at.");
  EXPECT_EQ(titles(), (std::vector<std::string>{"house-style", "release-checklist"}));
  EXPECT_EQ(read(docs.pages[1]).body, "Theirs.");
}

TEST_F(Race, TheGuideIsNeverSeededTwice) {
  before_each_create(
      [&] { docs.add_doc(std::string(refresh::GUIDE_DOC_NAME), "doc", "Their guide."); });
  run("tessel_doc_save", {{"name", "house-style"}, {"kind", "doc"}, {"body", "Ours."}});
  // The raced create is the guide's, not the doc's: our copy of the guide goes away and the save
  // itself still succeeds.
  EXPECT_EQ(titles(), (std::vector<std::string>{"agent-memory-guide", "House style"}));
  EXPECT_EQ(read(docs.pages[0]).body, "Their guide.");
}

// ---- Writes that wait for each other ----------------------------------------

// A canvas whose page updates hang until released.
class Stuck : public DocTools {
 protected:
  Stuck() {
    docs.add_doc("house-style", "doc", "British English.");
    auto update = client.script().update_page;
    client.script().update_page = [this, update](const std::string& id, const std::string& title,
                                                 const Json& blocks, const Json& expected) {
      std::unique_lock lock(mu);
      // Holds back updates of the first page alone; creates and updates of other pages go through,
      // which is what lets an unrelated write finish meanwhile.
      if (id == docs.pages[0]["page_id"] && !released) {
        hung = true;
        changed.notify_all();
        // Gives up the mutex while it waits, so release() can get in. The 60 s bound keeps a
        // broken test from hanging for good.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
      }
      return update(id, title, blocks, expected);
    };
  }
  // May run after the test has called release() itself; the second call just sets the flag again.
  ~Stuck() override { release(); }

  // Starts a revision of house-style through `s` and returns once its update hangs.
  std::thread hang(DocsState& s) {
    const Json args = {{"name", "house-style"},
                       {"kind", "doc"},
                       {"body", "Use British English."},
                       {"expected_updated_at", docs.pages[0]["updated_at"]}};
    // The arguments are copied into the thread, while `s` is a reference and must outlive it. The
    // caller has to release and then join.
    std::thread t([this, &s, args] { run_doc_tool("tessel_doc_save", client, args, s); });
    std::unique_lock lock(mu);
    // Returns with the update under way, so a second save started afterwards is sure to find the
    // doc busy.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return hung; });
    return t;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  // The hanging update has not changed the page yet, so this stamp is still current. A refusal is
  // then due to the wait and not to a stale revision.
  Json again() const {
    return {{"name", "house-style"},
            {"kind", "doc"},
            {"body", "Use US English."},
            {"expected_updated_at", docs.pages[0]["updated_at"]}};
  }

  // Guards hung and released, which the test thread and the writing thread both use.
  std::mutex mu;
  // Serves both directions, "the update hangs" and "go on", so both sides notify all and each
  // waiter checks its own flag.
  std::condition_variable changed;
  bool hung = false;
  bool released = false;
};

TEST_F(Stuck, AHangingWriteHoldsUpOnlyWritesOfItsOwnDocAndOnlyForAWhile) {
  // A wait of 0.05 s lets the second save give up quickly; the figure comes back in the message.
  DocsState s({.enabled = true}, {.write_wait_seconds = 0.05});
  std::thread first = hang(s);
  // An unrelated learn does not wait for it.
  EXPECT_EQ(run_doc_tool("tessel_learn", client, {{"lesson", "x"}}, s)["entries"], 1);
  try {
    run_doc_tool("tessel_doc_save", client, again(), s);
    ADD_FAILURE() << "not refused";
  } catch (const ToolInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "another call is still writing 'house-style', and the engine has not answered it "
              "within 0.05 s — nothing was written; call tessel_doc_save again in a moment.");
  }
  release();
  // Joined before the page is read, so the late update has been applied by then.
  first.join();
  EXPECT_EQ(read(docs.pages[0]).body, "Use British English.");
  // The hung revision and the learn's new log: nothing of the refused save.
  EXPECT_EQ(writes(), (std::vector<std::string>{"update_page", "create_page"}));
}

TEST_F(Stuck, ACallStoppedWhileItWaitsWritesNothing) {
  // With a wait this long, the second save can end early only through the stop request.
  DocsState s({.enabled = true}, {.write_wait_seconds = 60});
  std::thread first = hang(s);
  std::stop_source stop;
  std::atomic<bool> cancelled = false;
  std::thread waiting([&] {
    // Makes the token the one in force on this thread, which is how a tool call learns of a stop
    // without taking a token as an argument.
    const engine::StopScope scope(stop.get_token());
    try {
      run_doc_tool("tessel_doc_save", client, again(), s);
    } catch (const engine::Cancelled& e) {
      // sent() is false when no request had gone out, which is what lets the caller be sure that
      // nothing was written.
      cancelled = !e.sent();
    }
  });
  // May arrive before or during the wait for the doc; both must end in a cancelled call.
  stop.request_stop();
  waiting.join();
  EXPECT_TRUE(cancelled);
  release();
  first.join();
  EXPECT_EQ(read(docs.pages[0]).body, "Use British English.");
  EXPECT_EQ(writes(), std::vector<std::string>{"update_page"});
}

// ---- What rides on ordinary results ------------------------------------------

class Results : public DocTools {
 protected:
  // Works on a copy, so a test can pass a literal. A false `setup` stands for a connection that
  // could not act on the setup note.
  Json annotate(Json result, DocsState& s, bool setup = true) {
    annotate_result(result, client, s, setup);
    return result;
  }
};

TEST_F(Results, TheDigestRidesOnTheFirstResultAndAgainAfterTheConfiguredCalls) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  double now = 0;
  // With three calls configured, results 1 and 4 carry the digest. The clock stays at 0, so the
  // count alone makes the second one due.
  DocsState s({.enabled = true, .calls = 3},
              {.clock = [&] { return now; }, .wall_clock = [] { return NOON; }});
  std::vector<bool> carried;
  for (int i = 0; i < 5; ++i)
    carried.push_back(annotate({{"ok", true}}, s).contains("standing_docs"));
  EXPECT_EQ(carried, (std::vector<bool>{true, false, false, true, false}));

  // The digest is build_digest's over what the scan read, made at the session's time.
  DocsState fresh({.enabled = true}, {.wall_clock = [] { return NOON; }});
  // Built from the same page without the client, so the expectation does not depend on the scan
  // under test.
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
  // The note needs docs enabled, a connection allowed to write and a result that is an object.
  // Keys that the engine has set itself are left as they are.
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
    // A new state per row makes every result the first of its session, so a missing note cannot be
    // put down to an earlier one.
    DocsState s(c.config);
    EXPECT_EQ(annotate(c.result, s, c.setup), c.expected);
  }
  // A save ends it.
  DocsState s({.enabled = true});
  EXPECT_TRUE(annotate({{"ok", true}}, s).contains("setup"));
  run_doc_tool("tessel_doc_save", client, {{"name", "a"}, {"kind", "doc"}, {"body", "b"}}, s);
  // The very next result must be without the note, in the same state that showed it a moment ago.
  EXPECT_FALSE(annotate({{"ok", true}}, s).contains("setup"));
}

TEST_F(Results, AFailingEngineLeavesTheResultAloneAndRetriesLater) {
  double now = 100;
  // With 100 calls configured, the three results here cannot make a digest due by count; only the
  // clock does.
  DocsState s({.enabled = true, .calls = 100}, {.clock = [&] { return now; }});
  client.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
    throw engine::ConnectError("refused");
  };
  EXPECT_EQ(annotate({{"ok", true}}, s), Json({{"ok", true}}));
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  // Puts the working listing back over the failing one.
  docs.serve(client);
  // The build failed at 100 and may be tried again 60 s later, so 159 is one second too early and
  // 160 just enough.
  now = 159;
  EXPECT_FALSE(annotate({{"ok", true}}, s).contains("standing_docs"));
  now = 160;
  EXPECT_TRUE(annotate({{"ok", true}}, s).contains("standing_docs"));
}

TEST_F(Results, NoCallWaitsLongerThanTheBudgetForASlowEngine) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  // These locals are declared before `s`, whose end waits for its build. The build's thread can
  // thus not outlive what the callback refers to.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto list = client.script().list_pages;
  client.script().list_pages = [&](const engine::ListPagesOptions& o) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return list(o);
  };
  // The scan's clock stands still, so only the wait runs out of time, and no
  // later call is due for a build of its own.
  DocsState s({.enabled = true, .calls = 1000000},
              {.clock = [] { return 0.0; }, .budget_seconds = 0.05});
  // The listing is still blocked, so this returns once the 0.05 s are over, with the result
  // unchanged and the build still running.
  EXPECT_EQ(annotate({{"ok", 1}}, s), Json({{"ok", 1}}));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The late digest rides on the first result after its build ended, and only there.
  Json next;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // When the build ends is not known, so results are annotated until one carries the digest, for
  // at most 60 s.
  do {
    std::this_thread::yield();
    next = annotate({{"ok", 2}}, s);
  } while (!next.contains("standing_docs") && std::chrono::steady_clock::now() < give_up);
  EXPECT_TRUE(next.contains("standing_docs"));
  // The late digest is handed over once and does not stick to later results.
  EXPECT_FALSE(annotate({{"ok", 3}}, s).contains("standing_docs"));
}

TEST_F(Results, ADigestOfACutScanSaysSo) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  docs.add_doc("fix-bugs", "skill", "Reproduce first.", "approved", false, "when fixing a bug");
  // Each reading is 4 s on: the budget of 6 s runs out after the first page.
  DocsState s({.enabled = true}, {.clock = [n = 0.0]() mutable { return n += 4; }});
  const Json digest = annotate({{"ok", true}}, s)["standing_docs"];
  // The skill is missing because its page was not read; the note has to tell the reader so.
  EXPECT_EQ(digest["instructions"], Json({"house-style"}));
  EXPECT_EQ(core::json_text(digest["notes"]),
            R"({"budget": "registry scan stopped at its 6s time budget after 1 of 2 pages \u2014 )"
            R"(the digest covers what was read; tessel_docs_refresh runs a full scan"})");
  // What the cut left unread may be a doc: no setup on a canvas that looked empty,
  // and the note says why there is no digest.
  Canvas unread;
  unread.add("not a doc", Json::array());
  unread.add("not read", Json::array());
  // The same client now answers from this canvas instead of the fixture's.
  unread.serve(client);
  DocsState cut({.enabled = true}, {.clock = [n = 0.0]() mutable { return n += 4; }});
  EXPECT_EQ(core::json_text(annotate({{"ok", true}}, cut)),
            R"({"ok": true, "standing_docs": {"notes": {"budget": "registry scan stopped at its )"
            R"(6s time budget after 1 of 2 pages \u2014 the digest covers what was read; )"
            R"(tessel_docs_refresh runs a full scan"}}})");
}

TEST_F(Results, AScanTheBudgetCutIsAFailedBuildRetriedAfterTheRetryDelay) {
  docs.add_doc("house-style", "doc", "British English.", "approved", true);
  // Moved by the listing as well as by the test, so the time a scan takes is under control to the
  // second.
  double now = 0;
  bool slow = true;
  auto list = client.script().list_pages;
  // The listing takes 7 s of the 6 s budget: the scan stops before its first row.
  client.script().list_pages = [&, list](const engine::ListPagesOptions& o) {
    if (slow) now += 7;
    return list(o);
  };
  DocsState s({.enabled = true}, {.clock = [&] { return now; }, .wall_clock = [] { return NOON; }});
  // No page was read, so the digest consists of the note alone and does not claim that the canvas
  // holds no docs.
  EXPECT_EQ(core::json_text(annotate({{"ok", 1}}, s)["standing_docs"]),
            R"({"notes": {"budget": "registry scan stopped at its 6s time budget after 0 of 1 )"
            R"(pages \u2014 the digest covers what was read; tessel_docs_refresh runs a full )"
            R"(scan"}})");
  slow = false;
  // The delay runs from 7, when the cut scan ended, and not from 0, when it began. One second
  // short of it there must be no new build.
  now = 7 + refresh::RETRY_SECONDS - 1;
  EXPECT_FALSE(annotate({{"ok", 2}}, s).contains("standing_docs"));
  now = 7 + refresh::RETRY_SECONDS;
  EXPECT_EQ(annotate({{"ok", 3}}, s)["standing_docs"]["instructions"], Json({"house-style"}));
}

TEST(DocsStateLifetime, GoingStopsTheDigestBuildUnderWayAndWaitsForIt) {
  testing::FakeClient client;
  std::mutex mu;
  // The _any variant is needed because its wait accepts a stop token, which
  // std::condition_variable does not.
  std::condition_variable_any changed;
  bool listing = false;
  std::atomic<bool> ended = false;
  // A listing that hangs until the thread that asked for it is stopped, as the
  // HTTP client's requests end.
  client.script().list_pages = [&](const engine::ListPagesOptions&) -> Json {
    // Fetched on the thread that runs the build, so it is that thread's token and not the test's.
    const std::stop_token stop = engine::current_stop();
    std::unique_lock lock(mu);
    listing = true;
    changed.notify_all();
    // The predicate is always false, so only a stop or the 60 s can end this wait.
    changed.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
    ended = true;
    throw engine::Cancelled("stopped", std::nullopt, false);
  };
  // A budget of 0 makes the annotation return at once and leaves the build running behind it. The
  // pointer lets the test choose the moment at which the state goes.
  auto s = std::make_unique<DocsState>(refresh::DocsConfig{.enabled = true},
                                       DocsStateOptions{.budget_seconds = 0});
  Json result = {{"ok", true}};
  annotate_result(result, client, *s);
  {
    std::unique_lock lock(mu);
    // Without this the state could go before the listing had begun, and nothing would be under way
    // to stop.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return listing; }));
  }
  s.reset();
  // Set by the build's thread just before it throws. Seeing it right after the reset shows that
  // the destructor waited for the build and did not merely ask it to stop.
  EXPECT_TRUE(ended);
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
    // Either this or the error is set. An empty list says that the canvas was read and holds no
    // doc; nullopt says that it could not be read in full.
    std::optional<std::vector<std::string>> docs;
    std::optional<std::string> error;
  };
  // In the budget row the clock gives 4, 8, 12 and so on: at the second reading 4 of the 6 s have
  // passed, at the third 8, so the scan stops short and reports no docs at all instead of a part
  // of them.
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
         // An empty listing that still claims more shows that the flag alone decides, whatever
         // number of rows came back.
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
      {"a page deleted between the listing and its fetch is no doc",
       [&](testing::FakeClient& c) {
         two.serve(c);
         auto get = c.script().get_page;
         c.script().get_page = [get](const std::string& id) -> Json {
           // p1 is the house style, the first page added. Its row is still listed but the fetch
           // fails, so the doc is left out and the read as a whole succeeds.
           if (id == "p1") throw status(404, R"({"detail": "page not found"})");
           return get(id);
         };
       },
       {},
       std::vector<std::string>{"fix-bugs"},
       std::nullopt},
      {"another 404 is no missing canvas",
       [](testing::FakeClient& c) {
         c.script().list_pages = [](const engine::ListPagesOptions&) -> Json {
           // Lacks the missing-canvas header, so it must be reported as an error and not be taken
           // for an empty canvas.
           throw status(404, R"({"detail": "no such route"})");
         };
       },
       {},
       std::nullopt,
       "the engine answered HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per row, so a callback replaced in one row does not carry over to the next.
    testing::FakeClient client;
    c.engine(client);
    const refresh::StandingDocs read = read_standing(client, c.options);
    // Stays optional, so that "no docs" and "not read" remain different in the comparison.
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
