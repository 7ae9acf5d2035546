// The standing-docs digest and its small helpers.
#include <gtest/gtest.h>

#include <limits>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Compares what build_digest, one_liner and truncated_body return with hand-written results. Many
// digest checks compare serialized JSON text, so key order counts as well as values. The clock is
// passed in through the options wherever a test depends on an exact time. The Shrink tests share
// one doc list, rebuilt for each test, and vary the cap or the extra entries to see which list
// loses entries first and when the loop stops.
constexpr double NOW = 1781625083.0;  // 2026-06-16T15:51:23Z
// Follows the number of dropped entries in a "more" value, so one dropped doc reads as "1" plus
// this text.
const char* const MORE = " more \u2014 tessel_doc_list shows every doc";

// Neither pinned nor a skill, so it asks for no authority and lands in "docs" although it is
// unapproved.
DocInfo plain(std::string name) {
  return {.name = std::move(name), .kind = "doc", .approval = "none"};
}
// Pinning asks for authority, so with all approvals reported the approval picks the group:
// "approved" goes to "instructions", while "none" and "changed" go to "requested".
DocInfo pinned(std::string name, std::string approval) {
  return {.name = std::move(name),
          .kind = "doc",
          .pinned = true,
          .page_id = "id-" + name,
          .updated_at = "t",
          .approval = std::move(approval)};
}
// A skill asks for authority through its kind and needs no pin. Being approved, it is listed under
// "skills" with its trigger.
DocInfo skill(std::string name, std::string when) {
  return {.name = std::move(name),
          .kind = "skill",
          .when_to_use = std::move(when),
          .page_id = "id-" + name,
          .updated_at = "t",
          .approval = "approved"};
}

// Fills in the fixed clock only when the caller gave none. An empty result becomes the bare word
// none, which is not valid JSON and so can't be mistaken for a digest.
std::string digest_text(const std::vector<DocInfo>& docs, DigestOptions options) {
  if (!options.now) options.now = NOW;
  const auto digest = build_digest(docs, options);
  return digest ? core::json_text(*digest) : "none";
}

TEST(Digest, NoneWithoutVisibleDocs) {
  // The seeded posture doc is approved and pinned, yet on its own it yields no digest. Its body
  // goes to blocks and back to take the form that conversion produces.
  const DocInfo seed{.name = "tessel-first",
                     .kind = "doc",
                     .pinned = true,
                     .body = blocks_to_markdown(markdown_to_blocks(TESSEL_FIRST_SEEDED_BODIES[0])),
                     .approval = "approved"};
  // No docs gives an empty optional, not a digest with empty lists. The null cap further down
  // would throw a TypeError if a visible doc made the code convert it.
  EXPECT_FALSE(build_digest({}).has_value());
  // The cap is not looked at then.
  EXPECT_FALSE(build_digest({seed}, {.cap_chars = nullptr}).has_value());
}

TEST(Digest, GroupsDocsWhenApprovalsAreReported) {
  // Approval alone does not make an instruction: notes is approved but neither pinned nor a skill,
  // so it stays in "docs" beside howto. Within a group, docs keep their input order.
  const std::vector<DocInfo> docs = {
      {.name = "rules",
       .kind = "learnings",
       .pinned = true,
       .page_id = "p1",
       .updated_at = "u1",
       .approval = "approved"},
      skill("fix-bugs", "when fixing a bug"),
      pinned("draft", "changed"),
      pinned("wish", "none"),
      {.name = "notes", .kind = "learnings", .approval = "approved"},
      plain("howto"),
  };
  Json expected = Json::object();
  expected["note"] = std::string(detail::DIGEST_NOTE);
  // Comes from the library's own function, so this checks that the digest carries the version, not
  // how the version is computed.
  expected["instructions_version"] = instructions_version(docs);
  expected["instructions"] = {"rules"};
  expected["skills"] = Json::array({{{"name", "fix-bugs"}, {"when_to_use", "when fixing a bug"}}});
  expected["requested"] =
      Json::array({{{"name", "draft"}, {"kind", "doc"}, {"state", "changed since approved"}},
                   {{"name", "wish"}, {"kind", "doc"}, {"state", "not approved"}}});
  expected["docs"] = {"notes", "howto"};
  expected["as_of"] = "2026-06-16T15:51:23Z";
  EXPECT_EQ(digest_text(docs, {}), core::json_text(expected));
}

// A single unreported approval withholds every instruction. In the second case only d leaves its
// approval out, yet the approved pinned doc and the approved skill both come out as "not approved"
// requests.
TEST(Digest, ShowsNoInstructionWhenApprovalsAreNotReported) {
  struct Case {
    std::string_view name;
    std::vector<DocInfo> docs;
  };
  const Case cases[] = {
      {"every doc unknown",
       {pinned("a", "unknown"), {.name = "s", .kind = "skill"}, {.name = "d"}}},
      {"one unknown beside an approved pinned doc",
       {pinned("a", "approved"),
        {.name = "s", .kind = "skill", .approval = "approved"},
        {.name = "d", .kind = "doc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json expected = Json::object();
    expected["note"] = std::string(UNREPORTED_NOTE);
    // The null version and the empty lists are still written, so both forms of the digest have the
    // same keys.
    expected["instructions_version"] = nullptr;
    expected["instructions"] = Json::array();
    expected["skills"] = Json::array();
    expected["requested"] =
        Json::array({{{"name", "a"}, {"kind", "doc"}, {"state", "not approved"}},
                     {{"name", "s"}, {"kind", "skill"}, {"state", "not approved"}}});
    expected["docs"] = {"d"};
    expected["as_of"] = "2026-06-16T15:51:23Z";
    EXPECT_EQ(digest_text(c.docs, {}), core::json_text(expected));
  }
}

// Holds nine removable entries, 4 + 3 + 2, and no approved pinned doc, so "instructions" is empty
// and plays no part in the shrinking.
class Shrink : public ::testing::Test {
 protected:
  // Four plain docs with long names (one removal saves more than the "more"
  // entry costs), three requested docs, two skills; "\u00e9" counts six characters.
  Shrink() {
    for (int i = 0; i < 4; ++i) {
      // The prefix takes 6 characters, the escaped letter 6 and the filler 100, so each name costs
      // 114 with its quotes.
      docs.push_back(plain("doc-" + std::to_string(i) + "-\u00e9" + std::string(100, 'x')));
    }
    for (int i = 0; i < 3; ++i) docs.push_back(pinned("req-" + std::to_string(i), "none"));
    for (int i = 0; i < 2; ++i) docs.push_back(skill("skill-" + std::to_string(i), "when x"));
  }
  // Takes the cap as Json so that fractions, text and null go through the same path as integers.
  // The dereference relies on docs holding visible entries, which the constructor ensures.
  Json digest(Json cap) const { return *build_digest(docs, {.cap_chars = cap, .now = NOW}); }

  std::vector<DocInfo> docs;
};

TEST_F(Shrink, ExactCapKeepsEverything) {
  // A cap of 100000 is far above the text's size, so this measures the digest before any
  // shrinking.
  const std::size_t full = core::json_text(digest(100000)).size();
  const Json at_cap = digest(static_cast<std::int64_t>(full));
  EXPECT_EQ(core::json_text(at_cap).size(), full);
  EXPECT_FALSE(at_cap.contains("more"));
  EXPECT_EQ(at_cap["docs"].size(), 4u);

  // One character too few costs the last doc, docs[3]. That saving also pays for the "more" entry,
  // so the loop stops after one removal and "requested" stays whole.
  const Json below = digest(static_cast<std::int64_t>(full - 1));
  EXPECT_EQ(below["docs"], Json::array({docs[0].name, docs[1].name, docs[2].name}));
  EXPECT_EQ(core::json_text(below["more"]), core::json_text({{"docs", std::string("1") + MORE}}));
  EXPECT_EQ(below["requested"].size(), 3u);
}

TEST_F(Shrink, DropsDocsThenRequestedThenSkills) {
  const std::size_t full = core::json_text(digest(100000)).size();
  std::size_t last_total = 9;
  // Stops at 200 because lower caps are raised to that floor. Subtracting 7 from a value of at
  // least 200 can't wrap the unsigned cap.
  for (std::size_t cap = full; cap >= 200; cap -= 7) {
    SCOPED_TRACE(cap);
    const Json d = digest(static_cast<std::int64_t>(cap));
    const std::size_t shown_docs = d["docs"].size(), shown_req = d["requested"].size(),
                      shown_skills = d["skills"].size();
    // A missing requested entry is allowed only once "docs" is empty, and a missing skill only
    // once "requested" is empty.
    if (shown_req < 3) {
      EXPECT_EQ(shown_docs, 0u);
    }
    if (shown_skills < 2) {
      EXPECT_EQ(shown_req, 0u);
    }
    const std::size_t total = shown_docs + shown_req + shown_skills;
    // A smaller cap must not bring an entry back.
    EXPECT_LE(total, last_total);
    last_total = total;
    // Shown entries are always the leading ones.
    if (shown_req > 0) {
      EXPECT_EQ(d["requested"][0]["name"], "req-0");
    }
    // Shrinking stops as soon as the text fits, or when every list is empty.
    if (total > 0) {
      // With all three lists empty, the fixed keys and the "more" counts may still exceed the cap,
      // so the size is checked only while an entry is shown.
      EXPECT_LE(core::json_text(d).size(), cap);
    }
  }
}

TEST_F(Shrink, FloorOfTwoHundredEmptiesEveryList) {
  // 150 is raised to 200, so both caps give the same text. That text is still over 200 characters
  // because nothing is left to drop.
  const Json d = digest(150);
  EXPECT_EQ(core::json_text(d), core::json_text(digest(200)));
  EXPECT_GT(core::json_text(d).size(), 200u);
  EXPECT_EQ(core::json_text(d["docs"]), "[]");
  EXPECT_EQ(core::json_text(d["requested"]), "[]");
  EXPECT_EQ(core::json_text(d["skills"]), "[]");
  Json more = Json::object();
  more["docs"] = std::string("4") + MORE;
  more["requested"] = std::string("3") + MORE;
  more["skills"] = std::string("2") + MORE;
  EXPECT_EQ(core::json_text(d["more"]), core::json_text(more));
}

TEST_F(Shrink, CapConvertsLikeAnInteger) {
  struct Case {
    std::string_view name;
    Json cap;
    Json same_as;
  };
  // A cap past the integer range means no effective cap; far below, the floor.
  const Case cases[] = {
      {"fraction truncates", 999.9, 999},
      {"decimal text", "999", 999},
      {"huge float", 1e30, 100000},
      {"huge unsigned", std::numeric_limits<std::uint64_t>::max(), 100000},
      {"huge decimal text", "1000000000000000000000000000000", 100000},
      {"hugely negative", -1e30, 200},
  };
  // Each unusual cap must give the same digest as its plain integer: 999.9 and "999" act as 999,
  // and -1e30 ends at the floor of 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::json_text(digest(c.cap)), core::json_text(digest(c.same_as)));
  }
  // Proves that 999 really shrinks this digest. Otherwise the comparisons above would hold even if
  // the cap were ignored.
  EXPECT_NE(core::json_text(digest(999)), core::json_text(digest(100000)));
  // Infinity is a number without an integer value, hence ValueError; null is the wrong type, hence
  // TypeError.
  EXPECT_THROW(digest(std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(digest(nullptr), TypeError);
  try {
    digest("many");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid integer: 'many'");
  }
}

TEST_F(Shrink, ExtraEntriesMergeLast) {
  Json extra = Json::object();
  extra["note"] = "custom";
  extra["setup"] = "do this";
  // An extra key that already exists replaces the value in place, so "note" stays first; a new key
  // such as "setup" goes after "as_of".
  const Json d = *build_digest(docs, {.now = NOW, .extra = extra});
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "instructions_version", "instructions",
                                            "skills", "requested", "docs", "as_of", "setup"}));
  EXPECT_EQ(d["note"], "custom");

  // A replaced list no longer shrinks; the loop still ends.
  Json docs_extra = Json::object();
  // At 300 characters this list alone exceeds the cap of 200. The loop still drops the 4 + 3 + 2
  // original entries and counts them in "more", although the replaced "docs" is what gets shown.
  docs_extra["docs"] = Json::array({std::string(300, 'x')});
  const Json capped = *build_digest(docs, {.cap_chars = 200, .now = NOW, .extra = docs_extra});
  EXPECT_EQ(capped["docs"], docs_extra["docs"]);
  EXPECT_EQ(core::json_text(capped["more"]),
            core::json_text({{"docs", std::string("4") + MORE},
                             {"requested", std::string("3") + MORE},
                             {"skills", std::string("2") + MORE}}));
  EXPECT_EQ(core::json_text(*build_digest(docs, {.now = NOW, .extra = Json::object()})),
            core::json_text(*build_digest(docs, {.now = NOW})));
}

// Fractions round down, not toward zero: -0.5 becomes second -1, which is 23:59:59 on the last day
// of 1969.
TEST(Digest, AsOfIsUtcWithoutFraction) {
  struct Case {
    std::string_view name;
    double now;
    std::string as_of;
  };
  const Case cases[] = {
      {"epoch", 0.0, "1970-01-01T00:00:00Z"},
      {"fraction dropped", 1.9, "1970-01-01T00:00:01Z"},
      {"toward the earlier second", -0.5, "1969-12-31T23:59:59Z"},
      {"a 2026 time", NOW, "2026-06-16T15:51:23Z"},
      {"year 1 keeps four digits", -62135596800.0, "0001-01-01T00:00:00Z"},
      {"last second of year 9999", 253402300799.0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*build_digest({plain("a")}, {.now = c.now}))["as_of"], c.as_of);
  }
  // Without a given time the real clock is used, so only the shape and a year starting with 20 can
  // be checked.
  const std::string wall = (*build_digest({plain("a")}))["as_of"].get<std::string>();
  EXPECT_TRUE(core::Regex(R"(^20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(wall)) << wall;
  try {
    // 1e20 seconds lies far past year 9999, the last year in the table above, and is refused with
    // an error instead of being clamped.
    build_digest({plain("a")}, {.now = 1e20});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "timestamp out of range: 1e+20");
  }
}

// A trigger wins and is returned untouched, blanks included. Without one, the first non-blank body
// line is trimmed and cut to 120 characters; U+2028 and U+2029 end a line too, and a blank body
// gives an empty string.
TEST(OneLiner, TriggerElseFirstBodyLine) {
  struct Case {
    std::string_view name;
    std::string when;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"trigger kept with its blanks", "  on deploy ", "# Body", "  on deploy "},
      {"first non-blank line trimmed", "", "\n  \n  # Heading  \nmore", "# Heading"},
      {"other line breaks count", "", "\u2028\r\n  first\u2029second", "first"},
      {"blank body", "", " \n\t\n", ""},
      {"long line cut to 120", "", std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_liner({.when_to_use = c.when, .body = c.body}), c.expected);
  }
}

TEST(TruncatedBody, CutsAndAppendsTheMarker) {
  struct Case {
    std::string_view name;
    std::string body;
    std::int64_t cap;
    std::string expected;
  };
  const std::string marker = "\u2026 [truncated \u2014 read tessel_doc_get('my-doc') for the rest]";
  const Case cases[] = {
      {"exactly the cap", "abc\u00e9", 4, "abc\u00e9"},
      {"longer than the cap", "abc\u00e9f", 4, "abc\u00e9" + marker},
      {"cap 0", "abc", 0, marker},
      {"negative cap", "abc", -3, marker},
      {"empty body, cap 0", "", 0, ""},
      {"empty body, cap -1", "", -1, marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncated_body(c.body, c.cap, "my-doc"), c.expected);
  }
  // The marker has 52 fixed characters plus the doc name, here the 6 of my-doc, and they come on
  // top of the cap.
  EXPECT_EQ(core::cp_len(marker), 52u + 6u);
}

}  // namespace
}  // namespace tessel::refresh
