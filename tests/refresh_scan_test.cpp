// The registry scan: pages of the docs canvas read into doc records.
#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "refresh/refresh.hpp"
#include "support/fake_client.hpp"

namespace tessel::refresh {
namespace {

Json json(std::string_view text) { return core::parse_json(text); }

// A doc page's detail: its sentinel, then one body paragraph.
Json doc_detail(const std::string& name, const std::string& body = "body") {
  // The sentinel has order 1 and the body order 2, so a test that replaces block 0 changes the
  // sentinel and leaves the body.
  Json detail = Json::object();
  detail["blocks"] = Json::array({
      {{"order", 1}, {"block_type", "paragraph"}, {"text", make_sentinel(name, "doc")}},
      {{"order", 2}, {"block_type", "paragraph"}, {"text", body}},
  });
  return detail;
}

// A clock that answers the given readings in turn and counts how often it is read.
struct ScriptedClock {
  // Must hold at least one reading, because the index of the last one is computed from the size.
  std::vector<double> readings;
  std::size_t reads = 0;
  std::function<double()> fn() {
    // Once the script runs out the last reading repeats while the count goes on: with one reading
    // of 100 a second read also gives 100. The function points back at this object, which
    // therefore has to outlive the scan.
    return [this] { return readings.at(std::min(reads++, readings.size() - 1)); };
  }
};

// Lists the given rows; each page id maps to its detail (an empty answer otherwise).
void serve(testing::FakeClient& client, Json rows, std::map<std::string, Json> details,
           bool has_more = false) {
  // Both lambdas stay in the client after this function returns, so they hold copies of the rows
  // and details. Calling serve again on the same client replaces both answers.
  client.script().list_pages = [rows, has_more](const engine::ListPagesOptions&) {
    Json listing = Json::object();
    listing["pages"] = rows;
    listing["has_more"] = has_more;
    return listing;
  };
  client.script().get_page = [details](const std::string& id) {
    const auto it = details.find(id);
    // An id without a detail answers null, which the scan reads as a page that holds no doc.
    return it == details.end() ? Json() : it->second;
  };
}

// Picks the page requests out of the recorded calls in the order they were made, so tests can
// check both which pages were read and in what sequence.
std::vector<std::string> fetched(const testing::FakeClient& client) {
  std::vector<std::string> out;
  for (const auto& call : client.calls()) {
    if (call.method == "get_page") out.push_back(call.args["page_id"].get<std::string>());
  }
  return out;
}

std::vector<std::string> names(const std::vector<DocInfo>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.name);
  return out;
}

TEST(DocFromPage, FirstNonBlankBlockDecides) {
  const std::string sentinel = make_sentinel("a", "doc");
  const auto block = [](Json order, std::string type, std::string text) {
    Json b = Json::object();
    // A null order leaves the key out altogether, which lets a case test a block that has no order
    // rather than one whose order is null.
    if (!order.is_null()) b["order"] = order;
    b["block_type"] = type;
    b["text"] = text;
    return b;
  };
  struct Case {
    std::string_view name;
    Json detail;
    // An empty text and none differ: "" is a doc whose body is empty, none is a page that is not
    // an agent doc.
    std::optional<std::string> body;  // none: no agent doc
  };
  // Blocks are sorted first, then blank ones are passed over, and the first one left must be the
  // sentinel. In the case without an order the sorted keys are -1 (blank), 0 (the sentinel) and
  // 0.5, so "after" is the body. With orders 5 and 1 the plain text comes first and the page is no
  // doc, although the sentinel leads the list.
  const Case cases[] = {
      {"blank paragraph before the sentinel",
       {{"blocks", {block(1, "paragraph", "  \n"), block(2, "paragraph", sentinel)}}},
       ""},
      {"heading before the sentinel",
       {{"blocks", {block(1, "heading_1", "Title"), block(2, "paragraph", sentinel)}}},
       std::nullopt},
      {"sorted order, not list order",
       {{"blocks", {block(5, "paragraph", sentinel), block(1, "paragraph", "first")}}},
       std::nullopt},
      {"no order sorts as 0",
       {{"blocks",
         {block(0.5, "paragraph", "after"), block(nullptr, "paragraph", sentinel),
          block(-1, "paragraph", "  ")}}},
       "after"},
      {"non-mapping entries ignored",
       {{"blocks", {"text", 3, block(1, "paragraph", sentinel), block(2, "bulleted", "x")}}},
       "- x"},
      {"block-mirror sentinel first",
       {{"blocks",
         {block(1, "paragraph", R"({"__tessel_sync__": 1})"), block(2, "paragraph", sentinel)}}},
       std::nullopt},
      {"sentinel not led by its key stays in the body",
       {{"blocks", {block(1, "paragraph", R"({"name": "a", "__tessel_agent_doc__": 1})")}}},
       R"({"name": "a", "__tessel_agent_doc__": 1})"},
      {"no blocks key", Json::object(), std::nullopt},
      {"empty blocks", {{"blocks", Json::array()}}, std::nullopt},
      {"only blank blocks",
       {{"blocks", {block(1, "paragraph", " "), block(2, "code", "")}}},
       std::nullopt},
      {"empty detail", Json(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is an empty object, so the outcome depends on the page's blocks alone.
    const auto info = doc_from_page(Json::object(), c.detail);
    // Stops the test on a mismatch, so the expected body is only dereferenced below when there is
    // one.
    ASSERT_EQ(info.has_value(), c.body.has_value());
    if (info) {
      EXPECT_EQ(info->body, *c.body);
    }
  }
}

TEST(DocFromPage, BuildsEveryField) {
  Json detail = doc_detail("release-checklist", "Steps.");
  // Replaces the helper's plain sentinel with one that sets every option, so that no field checked
  // below can pass by keeping its default.
  detail["blocks"][0]["text"] = make_sentinel(
      "release-checklist", "skill", {.when_to_use = "before a release", .pinned = true, .v = 2});
  detail["title"] = "Detail title";
  detail["page_id"] = "detail-id";
  detail["updated_at"] = "2026-03-01T10:00:00Z";
  detail["instruction"] = {{"state", "approved"}};
  // The row and the detail disagree on purpose. The row's id 7 wins and becomes the text "7", its
  // empty title gives way to the detail's, and its "old" update time loses to the detail's.
  const auto info =
      doc_from_page(json(R"({"page_id": 7, "title": "", "updated_at": "old"})"), detail);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (DocInfo{.name = "release-checklist",
                            .kind = "skill",
                            .title = "Detail title",
                            .when_to_use = "before a release",
                            .pinned = true,
                            .page_id = "7",
                            .updated_at = "2026-03-01T10:00:00Z",
                            .body = "Steps.",
                            .v = 2,
                            .approval = "approved"}));
}

TEST(DocFromPage, FallsBackFieldByField) {
  // Title and page id look in the row first and then in the detail, ending at the sentinel's name
  // and at empty text. The update time goes the other way: a detail value that is not empty wins,
  // otherwise the row's value is taken as it stands.
  struct Case {
    std::string_view name;
    std::string row;
    std::string detail_extra;  // merged into a doc detail
    std::string title;
    std::string page_id;
    // Kept as JSON because the value is passed on unconverted: a number stays a number, an empty
    // text stays empty, and a missing one is null.
    Json updated_at;
  };
  const Case cases[] = {
      {"row first", R"({"title": "Row", "page_id": "r", "updated_at": "row-t"})",
       R"({"title": "Det", "page_id": "d"})", "Row", "r", "row-t"},
      {"detail second", R"({"title": "", "page_id": null})",
       R"({"title": "Det", "page_id": "d", "updated_at": "det-t"})", "Det", "d", "det-t"},
      {"sentinel name last, empty id, no update time", "{}", "{}", "a", "", nullptr},
      {"empty detail update time gives the row's", R"({"updated_at": "row-t"})",
       R"({"updated_at": ""})", "a", "", "row-t"},
      {"row's empty update time unchanged", R"({"updated_at": ""})", "{}", "a", "", ""},
      {"update time that is no text unchanged", "{}", R"({"updated_at": 1700000000})", "a", "",
       1700000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json detail = doc_detail("a");
    const Json extra = json(c.detail_extra);
    // Only top-level keys are laid over the detail, so its blocks, and with them the sentinel that
    // makes it a doc, stay in place.
    for (const auto& [k, v] : extra.items()) detail[k] = v;
    const auto info = doc_from_page(json(c.row), detail);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->title, c.title);
    EXPECT_EQ(info->page_id, c.page_id);
    EXPECT_EQ(info->updated_at, c.updated_at);
    // None of these details has an "instruction", so the approval state has nothing to be read
    // from.
    EXPECT_EQ(info->approval, "unknown");
  }
}

TEST(DocFromPage, FailsOnOrderThatIsNoNumberAndOnRowsThatAreNoObjects) {
  try {
    // An order that cannot be read as a number fails the whole page instead of sorting the block
    // somewhere. The message quotes the offending value.
    doc_from_page(Json::object(), json(R"({"blocks": [{"order": "x", "text": "t"}]})"));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid number: 'x'");
  }
  try {
    // The page itself is a valid doc here, so the error can only come from the row, at the first
    // field looked up in it.
    doc_from_page(json(R"(["row"])"), doc_detail("a"));
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "expected a JSON object with 'title', got array");
  }
}

TEST(Scan, ListsOnceWithTheLimitAndFetchesInOrder) {
  testing::FakeClient client;
  // Five rows lead to three requests: the row without an id and the one with an empty id are
  // skipped, and the numeric id 7 is asked for as "7". Page p3 is fetched but has no blocks, so it
  // gives no doc and no note.
  serve(client, json(R"([{"page_id": "p1"}, {"title": "no id"}, {"page_id": ""}, {"page_id": 7},
                 {"page_id": "p3"}])"),
        {{"p1", doc_detail("a")}, {"7", doc_detail("seven")}, {"p3", json(R"({"blocks": []})")}});
  const auto [docs, notes] = derive_registry(client, {.max_pages = 20});
  EXPECT_EQ(names(docs), (std::vector<std::string>{"a", "seven"}));
  EXPECT_EQ(docs[1].page_id, "7");
  EXPECT_EQ(core::json_text(notes), "{}");
  const auto calls = client.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "list_pages");
  // The page limit goes to the engine with the listing, so the scan does not fetch a longer list
  // and cut it down.
  EXPECT_EQ(core::json_text(calls[0].args), R"({"limit": 20})");
  EXPECT_EQ(fetched(client), (std::vector<std::string>{"p1", "7", "p3"}));
}

TEST(Scan, EmptyListingsGiveNoDocsAndNoRequests) {
  // A null answer, a missing "pages" key and an empty list all count as no rows.
  const Json listings[] = {Json(), Json::object(), json(R"({"pages": []})"),
                           json(R"({"has_more": false})")};
  for (const Json& listing : listings) {
    SCOPED_TRACE(core::json_text(listing));
    testing::FakeClient fresh;
    fresh.script().list_pages = [listing](const engine::ListPagesOptions&) { return listing; };
    // The budget is zero and the second reading is far past the start, yet no budget note is
    // expected, because there was no row left to stop before.
    ScriptedClock clock{{100.0, 200.0}};
    const auto [docs, notes] = derive_registry(fresh, {.budget_seconds = 0.0, .clock = clock.fn()});
    EXPECT_TRUE(docs.empty());
    EXPECT_EQ(core::json_text(notes), "{}");
    // The one recorded call is the listing itself.
    EXPECT_EQ(fresh.calls().size(), 1u);
  }
}

TEST(Scan, DuplicatesKeepTheFirstAndAreNoted) {
  testing::FakeClient client;
  struct Case {
    std::string_view name;
    std::vector<std::string> doc_names;
    bool dedupe;
    std::vector<std::string> kept;
    std::string notes;
  };
  // The note names each dropped copy, not each duplicated name: three docs called "a" drop two and
  // give "a a". Names appear in the order of the drops, so "a b a b" gives "a b". Without dedupe
  // nothing is dropped and nothing noted.
  const Case cases[] = {
      {"a b a", {"a", "b", "a"}, true, {"a", "b"}, R"({"duplicates": "a"})"},
      {"a a a", {"a", "a", "a"}, true, {"a"}, R"({"duplicates": "a a"})"},
      {"a b a b", {"a", "b", "a", "b"}, true, {"a", "b"}, R"({"duplicates": "a b"})"},
      {"without dedupe", {"a", "a", "a"}, false, {"a", "a", "a"}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json rows = Json::array();
    std::map<std::string, Json> details;
    for (std::size_t i = 0; i < c.doc_names.size(); ++i) {
      const std::string id = "p" + std::to_string(i);
      rows.push_back({{"page_id", id}});
      // The body carries the page id, which shows later which of several docs with one name was
      // kept.
      details[id] = doc_detail(c.doc_names[i], "page " + id);
    }
    serve(client, rows, details);
    const auto [docs, notes] = derive_registry(client, {.dedupe = c.dedupe});
    // The names alone cannot tell the first copy from a later one; the check of the body after
    // this does.
    EXPECT_EQ(names(docs), c.kept);
    EXPECT_EQ(docs.front().body, "page p0");
    EXPECT_EQ(core::json_text(notes), c.notes);
  }
}

TEST(Scan, TruncatedNoteNamesTheLimit) {
  testing::FakeClient client;
  serve(client, json(R"([{"page_id": "p1"}])"), {{"p1", doc_detail("a")}}, /*has_more=*/true);
  // One row is listed, so the note comes from "has_more" and not from counting rows. The number it
  // names is the default limit, the same 50 that is sent with the listing. The expected text has
  // the dash escaped because the JSON is written as ASCII.
  EXPECT_EQ(core::json_text(derive_registry(client).notes),
            "{\"truncated\": \"docs canvas holds more than 50 pages \\u2014 only the first 50 "
            "were scanned for agent docs\"}");
  EXPECT_EQ(core::json_text(client.calls()[0].args), R"({"limit": 50})");
}

TEST(Scan, BudgetStopsBeforeTheRowAtTheDeadline) {
  const Json rows = json(R"([{"page_id": "p1"}, {"page_id": "p2"}, {"page_id": "p3"}])");
  const std::map<std::string, Json> details = {
      {"p1", doc_detail("a")}, {"p2", doc_detail("b")}, {"p3", doc_detail("c")}};
  struct Case {
    std::string_view name;
    double budget;
    std::vector<double> readings;
    bool has_more;
    std::vector<std::string> kept;
    std::vector<std::string> fetched;
    std::string notes;
  };
  // The first reading sets the deadline and one more is taken before each row; a reading at or
  // past the deadline stops the scan. With 10 s and readings 100, 105, 111 the deadline is 110, so
  // p1 is read and the scan stops before p2. With 6 s the reading 106 equals the deadline and
  // stops it too. With 2.5 s the readings 1 and 2 let two rows through and 3 stops the third.
  const Case cases[] = {
      {"zero budget",
       0.0,
       {100.0},
       false,
       {},
       {},
       "{\"budget\": \"registry scan stopped at its 0s time budget after 0 of 3 pages \\u2014 "
       "the digest covers what was read; tessel_docs_refresh runs a full scan\"}"},
      {"10 s, clock 100 105 111",
       10.0,
       {100.0, 105.0, 111.0},
       false,
       {"a"},
       {"p1"},
       "{\"budget\": \"registry scan stopped at its 10s time budget after 1 of 3 pages \\u2014 "
       "the digest covers what was read; tessel_docs_refresh runs a full scan\"}"},
      {"reading equal to the deadline",
       6.0,
       {100.0, 101.0, 106.0},
       false,
       {"a"},
       {"p1"},
       "{\"budget\": \"registry scan stopped at its 6s time budget after 1 of 3 pages \\u2014 "
       "the digest covers what was read; tessel_docs_refresh runs a full scan\"}"},
      {"fractional budget after truncation",
       2.5,
       {0.0, 1.0, 2.0, 3.0},
       true,
       {"a", "b"},
       {"p1", "p2"},
       "{\"truncated\": \"docs canvas holds more than 50 pages \\u2014 only the first 50 were "
       "scanned for agent docs\", \"budget\": \"registry scan stopped at its 2.5s time budget "
       "after 2 of 3 pages \\u2014 the digest covers what was read; tessel_docs_refresh runs a "
       "full scan\"}"},
      {"budget that lasts",
       6.0,
       {0.0, 1.0, 2.0, 3.0},
       false,
       {"a", "b", "c"},
       {"p1", "p2", "p3"},
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClient fresh;
    serve(fresh, rows, details, c.has_more);
    ScriptedClock clock{c.readings};
    const auto [docs, notes] =
        derive_registry(fresh, {.budget_seconds = c.budget, .clock = clock.fn()});
    EXPECT_EQ(names(docs), c.kept);
    EXPECT_EQ(fetched(fresh), c.fetched);
    // Compared as text, so the order of the notes counts as well: "truncated" stands before
    // "budget" when both apply. Whole seconds print without a fraction, as in 10s, and others as
    // 2.5s.
    EXPECT_EQ(core::json_text(notes), c.notes);
  }
}

TEST(Scan, WithoutBudgetTheClockIsNeverRead) {
  testing::FakeClient client;
  serve(client, json(R"([{"page_id": "p1"}])"), {{"p1", doc_detail("a")}});
  std::size_t reads = 0;
  // A clock is supplied but no budget, so a single reading would show up in the count.
  const auto result = derive_registry(client, {.clock = [&reads] { return double(++reads); }});
  EXPECT_EQ(result.docs.size(), 1u);
  EXPECT_EQ(reads, 0u);
}

TEST(Scan, EngineFailuresPassThrough) {
  testing::FakeClient client;
  serve(client, json(R"([{"page_id": "p1"}, {"page_id": "p2"}, {"page_id": "p3"}, {"page_id": "p4"},
                 {"page_id": "p5"}])"),
        {});
  // The first four pages are good docs and the fifth fails. The error must reach the caller as it
  // is, rather than become a short result that looks complete.
  client.script().get_page = [](const std::string& id) -> Json {
    if (id == "p5") throw engine::ReadTimeout("read timed out");
    return doc_detail(id);
  };
  try {
    derive_registry(client);
    FAIL() << "no error";
  } catch (const engine::ReadTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "read timed out");
  }
  testing::FakeClient bare;
  // With nothing scripted the fake client fails the listing, so an error there passes through as
  // one from a page request does.
  EXPECT_THROW(derive_registry(bare), engine::TransportError);
}

}  // namespace
}  // namespace tessel::refresh
