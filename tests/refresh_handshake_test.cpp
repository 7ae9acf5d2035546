// The handshake text appended to the server instructions.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Compares handshake_text's output with whole strings assembled from the pieces below, so wording,
// order and blank lines all count. The local text helper turns the posture block off so that the
// rest can be checked alone, and calls without it cover the two together. The cases go from a
// failed scan, through no usable approvals, to full listings under a character budget and
// respelled tool names.
const std::string POSTURE =
    "TESSEL-FIRST (Tessel's default operating posture):\n" + std::string(TESSEL_FIRST_BODY);
// Expected when the scan worked and all approvals are reported, but no doc beyond the seeded one
// is both approved and either pinned or a skill.
const std::string NO_APPROVALS =
    "No standing instructions are approved yet. Docs an agent saves as pinned or as skills "
    "become instructions only when the user approves them in the Tessel app.";
const std::string SKILLS_HEADER =
    "Approved skills \u2014 when a trigger matches the task, read the body with "
    "tessel_doc_get(name) first:";

// The version is computed over the full list, unapproved docs included, by the library's own
// function, so the tests fix where it appears and not its value.
std::string header(const std::vector<DocInfo>& docs) {
  return "STANDING INSTRUCTIONS \u2014 approved by the user in the Tessel app (version " +
         instructions_version(docs) + "). Follow them:";
}

// An approved pinned doc whose entry ("## name\n" + body) has `entry_chars` characters.
DocInfo entry_of(const std::string& name, std::size_t entry_chars) {
  // The 4 covers "## " and the newline after the name: entry_of("a", 20) gets a body of 15.
  // entry_chars must be at least 4 plus the name's length, or the unsigned subtraction wraps.
  // Names must be ASCII for size() to equal the character count.
  return {.name = name,
          .kind = "doc",
          .pinned = true,
          .body = std::string(entry_chars - 4 - name.size(), 'b'),
          .approval = "approved"};
}

// Overrides tessel_first even if the caller set it; options is a copy, so the caller's value is
// unchanged.
std::string text(const std::optional<std::vector<DocInfo>>& docs, HandshakeOptions options = {}) {
  options.tessel_first = false;
  return handshake_text(docs, options);
}

// A missing list means the scan failed, which differs from an empty list, where the scan found no
// docs. An empty error counts as no error text, so no empty parentheses appear.
TEST(Handshake, FailedScanIsReportedInTheText) {
  EXPECT_EQ(text(std::nullopt, {.error = "timeout"}),
            "Standing instructions could not be read at startup (timeout) \u2014 call "
            "tessel_docs_refresh to load the user's approved instructions.");
  const std::string bare =
      "Standing instructions could not be read at startup \u2014 call tessel_docs_refresh to "
      "load the user's approved instructions.";
  EXPECT_EQ(text(std::nullopt), bare);
  EXPECT_EQ(text(std::nullopt, {.error = ""}), bare);
}

TEST(Handshake, PostureBlockComesFirst) {
  // Pins the posture's length in characters, so an edit to its wording must also update this
  // number.
  EXPECT_EQ(core::cp_len(POSTURE), 777u);
  EXPECT_EQ(handshake_text(std::vector<DocInfo>{}), POSTURE + "\n\n" + NO_APPROVALS);
  // A failed scan does not suppress the posture block; the failure sentence follows it after a
  // blank line.
  EXPECT_EQ(handshake_text(std::nullopt, {.error = "x"}),
            POSTURE +
                "\n\nStanding instructions could not be read at startup (x) \u2014 call "
                "tessel_docs_refresh to load the user's approved instructions.");
}

TEST(Handshake, WithoutApprovedDocs) {
  // Approved and pinned, yet it does not count as a standing instruction here, so on its own it
  // still leads to NO_APPROVALS.
  const DocInfo seed{.name = "tessel-first",
                     .kind = "doc",
                     .pinned = true,
                     .body = blocks_to_markdown(markdown_to_blocks(TESSEL_FIRST_SEEDED_BODIES[0])),
                     .approval = "approved"};
  struct Case {
    std::string_view name;
    std::vector<DocInfo> docs;
    std::string expected;
  };
  // The last case differs from the others: one unknown approval replaces the whole text with
  // UNREPORTED_NOTE, even though doc a is approved and would fit.
  const Case cases[] = {
      {"no docs", {}, NO_APPROVALS},
      {"only the seeded posture doc", {seed}, NO_APPROVALS},
      {"changed and none only",
       {{.name = "a", .pinned = true, .approval = "changed"},
        {.name = "b", .kind = "skill", .approval = "none"}},
       NO_APPROVALS},
      {"approved but asking no authority",
       {{.name = "a", .kind = "doc", .approval = "approved"}},
       NO_APPROVALS},
      {"one unknown beside approved docs",
       {entry_of("a", 20), {.name = "b", .kind = "doc", .approval = "unknown"}},
       std::string(UNREPORTED_NOTE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.docs), c.expected);
  }
}

TEST(Handshake, ShowsApprovedDocsAndSkills) {
  // Covers the formatting rules together: bodies lose their outer blanks, a blank body still gets
  // its heading, and a skill without a trigger shows its first non-blank body line. The changed
  // draft is left out without a mention.
  const std::vector<DocInfo> docs = {
      {.name = "style",
       .kind = "doc",
       .pinned = true,
       .page_id = "p1",
       .body = "\n  Use tabs. tessel_doc_get is fine.  \n\n",
       .approval = "approved"},
      {.name = "fix-bugs",
       .kind = "skill",
       .when_to_use = "when fixing a bug",
       .page_id = "p2",
       .approval = "approved"},
      {.name = "empty", .kind = "learnings", .pinned = true, .body = "  ", .approval = "approved"},
      {.name = "triage",
       .kind = "skill",
       .body = "\n \n  # Triage steps  \nmore",
       .approval = "approved"},
      {.name = "draft", .kind = "doc", .pinned = true, .body = "x", .approval = "changed"},
  };
  EXPECT_EQ(text(docs),
            header(docs) + "\n\n## style\nUse tabs. tessel_doc_get is fine.\n\n## empty\n\n\n" +
                SKILLS_HEADER + "\n- fix-bugs: when fixing a bug\n- triage: # Triage steps");
}

TEST(Handshake, EntriesFitTheBudgetWhole) {
  struct Case {
    std::string_view name;
    std::vector<DocInfo> docs;
    std::int64_t cap;
    std::vector<std::string> shown;
    std::string cut;  // the cut sentence's budget and names, "" when nothing is cut
  };
  // The header takes 99 characters and each entry 2 more for the blank line before it. So 99 + 2 +
  // 3,899 is exactly 4,000, and one more character is too many. In the third case a brings the
  // total to 3,101, b would make it 5,103 and is skipped, and c still fits at 3,903.
  const Case cases[] = {
      {"3,899 characters fit", {entry_of("a", 3899)}, 4000, {"a"}, ""},
      {"3,900 characters do not", {entry_of("a", 3900)}, 4000, {}, "4,000-character budget): a"},
      {"3,000, 2,000 and 800",
       {entry_of("a", 3000), entry_of("b", 2000), entry_of("c", 800)},
       4000,
       {"a", "c"},
       "4,000-character budget): b"},
      {"cap below the header",
       {entry_of("a", 10), entry_of("b", 10)},
       50,
       {},
       "50-character budget): a, b"},
      {"thousands separator", {entry_of("a", 13000)}, 12345, {}, "12,345-character budget): a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header is expected even when the cap is smaller than the header itself, as in the case
    // with 50.
    std::string expected = header(c.docs);
    for (const DocInfo& d : c.docs) {
      if (std::find(c.shown.begin(), c.shown.end(), d.name) != c.shown.end()) {
        expected += "\n\n## " + d.name + "\n" + d.body;
      }
    }
    // This sentence is not charged to the budget: in the third case it takes the text past 4,000
    // characters.
    if (!c.cut.empty()) {
      expected += "\n\nAlso approved but not shown here (over the handshake's " + c.cut +
                  " \u2014 call tessel_docs_refresh to read them in full.";
    }
    EXPECT_EQ(text(c.docs, {.cap_chars = c.cap}), expected);
  }
  // The header and a 3,899-character entry take exactly the default budget.
  EXPECT_EQ(core::cp_len(text(std::vector<DocInfo>{entry_of("a", 3899)})), 4000u);
}

TEST(Handshake, DisplayRespellsOnlyOurOwnPieces) {
  // The angle brackets make each respelled tool name easy to tell from one left as it was.
  const DisplayFn display = [](const std::string& name) { return "<" + name + ">"; };
  // A doc name that holds a tool name is shown as saved, also in the cut sentence.
  const std::vector<DocInfo> docs = {
      entry_of("tessel_doc_get-tips", 3950),
      {.name = "s", .kind = "skill", .when_to_use = "use tessel_doc_get", .approval = "approved"},
      {.name = "d",
       .kind = "doc",
       .pinned = true,
       .body = "see tessel_doc_get",
       .approval = "approved"},
  };
  EXPECT_EQ(text(docs, {.display = display}),
            header(docs) +
                "\n\n## d\nsee tessel_doc_get\n\nAlso approved but not shown here (over the "
                "handshake's 4,000-character budget): tessel_doc_get-tips \u2014 call "
                "<tessel_docs_refresh> to "
                "read them in full.\n\nApproved skills \u2014 when a trigger matches the task, "
                "read the body with <tessel_doc_get>(name) first:\n- s: use tessel_doc_get");
  // Tool names inside the error text are respelled as well, while __tessel_sync__ passes through
  // unchanged.
  EXPECT_EQ(
      text(std::nullopt, {.error = "lost __tessel_sync__ and tessel_page_get", .display = display}),
      "Standing instructions could not be read at startup (lost __tessel_sync__ and "
      "<tessel_page_get>) \u2014 call <tessel_docs_refresh> to load the user's approved "
      "instructions.");
  const std::string posture = handshake_text(std::vector<DocInfo>{}, {.display = display});
  EXPECT_NE(posture.find("<tessel_answer> or <tessel_search> FIRST"), std::string::npos);
  // Neither the posture nor the no-approvals text mentions the refresh tool, so its respelled name
  // must not appear.
  EXPECT_EQ(posture.find("<tessel_docs_refresh>"), std::string::npos);
}

}  // namespace
}  // namespace tessel::refresh
