/*
 * Checks how the instruction text sent by the server is assembled for a given set of visible
 * tools. The text is cut into paragraphs, and NEEDS holds one set of tool names for each, matched
 * by position alone, so the two lists must change together. render keeps a paragraph if its set is
 * empty or shares a name with the visible tools, then applies the rewrites, then maps tool names
 * through display, and adds the extra paragraph last, untouched by either step. The profile "lean"
 * swaps in a separate text that is not gated.
 */
#include "instructions/instructions.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/tool_names.hpp"
#include "prompts/prompts.hpp"

namespace tessel::instructions {
namespace {

using prompts::SERVER_INSTRUCTIONS;
using prompts::SERVER_INSTRUCTIONS_LEAN;

// The paragraphs at the given 1-based positions, joined as render joins them.
std::string kept(std::initializer_list<int> positions) {
  const auto all = paragraphs();
  std::vector<std::string> out;
  // Position 1 is index 0. at() throws for a position outside the list, and 0 is caught as well,
  // since -1 converts to the largest std::size_t.
  for (int p : positions) out.push_back(all.at(static_cast<std::size_t>(p - 1)));
  return core::join(out, "\n\n");
}

TEST(Paragraphs, NineOneLineParagraphsInOrder) {
  const auto ps = paragraphs();
  // The loop below indexes openings by the same counter, so a different count has to stop the test
  // here.
  ASSERT_EQ(ps.size(), 9u);
  const std::vector<std::string_view> openings{
      "Tessel is the user's local knowledge graph.",
      "You can compose rich PAGES in the user's current canvas:",
      "Be proactive.",
      "Quality bar:",
      "Make it readable at a glance with SEMANTIC styling, not decoration:",
      "READ BEFORE YOU WRITE.",
      "Canvas targeting is per call:",
      "Tessel also holds your STANDING DOCS AND SKILLS",
      "When the REPO-SYNC tools are present",
  };
  for (std::size_t i = 0; i < ps.size(); ++i) {
    SCOPED_TRACE("paragraph " + std::to_string(i + 1));
    EXPECT_FALSE(ps[i].empty());
    // A paragraph without any line feed makes the empty line a clear separator, which is what lets
    // the join below give back the source text exactly.
    EXPECT_EQ(ps[i].find('\n'), std::string::npos);
    EXPECT_TRUE(core::starts_with(ps[i], openings[i]));
  }
  EXPECT_EQ(core::join(ps, "\n\n"), SERVER_INSTRUCTIONS);
  // Index 7 is paragraph 8, the one on standing docs. All the old texts of the compact rewrites
  // must be found there, so those rewrites have an effect only when that paragraph is kept.
  for (const auto& [old_text, new_text] : COMPACT_REWRITES) {
    EXPECT_NE(ps[7].find(old_text), std::string::npos) << old_text;
  }
  // This sample holds a key that looks like a tool name. It has to reach the reader unchanged,
  // which is why mentions and the display mapping both leave it out.
  EXPECT_NE(ps[1].find("{\"__tessel_sync__\":1,\"page_id\":\"<id>\",\"block_id\":\"<id>\"}"),
            std::string::npos);
}

// A mention is a lowercase name starting with tessel_, collected into a set, so repeats count
// once.
TEST(Mentions, ToolNamesWithoutSentinelKeys) {
  EXPECT_EQ(
      mentions(SERVER_INSTRUCTIONS),
      (NameSet{
          "tessel_answer",       "tessel_canvas_use",  "tessel_context",      "tessel_doc_get",
          "tessel_doc_save",     "tessel_docs_export", "tessel_docs_refresh", "tessel_enumerate",
          "tessel_learn",        "tessel_page_append", "tessel_page_create",  "tessel_page_export",
          "tessel_page_get",     "tessel_page_import", "tessel_page_insert",  "tessel_page_move",
          "tessel_page_removed", "tessel_page_rename", "tessel_page_restore", "tessel_page_update",
          "tessel_page_write",   "tessel_search"}));
  EXPECT_EQ(mentions(SERVER_INSTRUCTIONS_LEAN),
            (NameSet{"tessel_answer", "tessel_context", "tessel_learn", "tessel_remember",
                     "tessel_search", "tessel_usage"}));
  EXPECT_EQ(mentions(prompts::HOST_INSTRUCTIONS).size(), 8u);
  // The sentinel key contains tessel_sync__, which fits the pattern of a tool name but must not be
  // reported as one.
  EXPECT_EQ(mentions("{\"__tessel_sync__\":1,\"page_id\":\"p\",\"block_id\":\"b\"}"), NameSet{});
  // Upper case and a hyphen do not match, so variable names and the program name are not taken for
  // tools.
  EXPECT_EQ(mentions("set TESSEL_EXPORT_ROOT, run tessel-mcp in Tessel"), NameSet{});
  // The match ends at the first digit, so tessel_x2 is reported as tessel_x.
  EXPECT_EQ(mentions("tessel_learn, then tessel_learn again (tessel_x2)"),
            (NameSet{"tessel_learn", "tessel_x"}));
}

TEST(Needs, OneGatingSetPerParagraph) {
  // Paragraphs 2 to 6 share this set of tools that change pages. tessel_page_get is left out, so
  // being able to read pages does not bring in the advice on composing them.
  const NameSet page{"tessel_page_create", "tessel_page_write",  "tessel_page_append",
                     "tessel_page_update", "tessel_page_insert", "tessel_page_move",
                     "tessel_page_rename", "tessel_page_restore"};
  const NameSet docs{"tessel_docs_refresh", "tessel_doc_get", "tessel_doc_save", "tessel_learn"};
  const NameSet repo{"tessel_docs_export", "tessel_page_export", "tessel_page_import"};
  // Entry i belongs to paragraph i + 1. An empty set means the paragraph is shown whatever tools
  // are visible, as for 1 and 7.
  EXPECT_EQ(NEEDS(), (std::vector<NameSet>{{}, page, page, page, page, page, {}, docs, repo}));
}

TEST(Render, GatesParagraphsByVisibleTools) {
  struct Case {
    std::string_view name;
    std::vector<std::string> visible;
    std::string want;
  };
  // One visible name out of a set is enough: tessel_page_move alone opens paragraphs 2 to 6, and
  // one name from each of the three sets gives the full text. Names that the text mentions but no
  // set contains, such as tessel_search, open nothing, and unknown names are ignored.
  const std::vector<Case> cases{
      {"nothing visible", {}, kept({1, 7})},
      {"only tessel_learn", {"tessel_learn"}, kept({1, 7, 8})},
      {"only tessel_page_move", {"tessel_page_move"}, kept({1, 2, 3, 4, 5, 6, 7})},
      {"only tessel_page_get", {"tessel_page_get"}, kept({1, 7})},
      {"named but ungated tools",
       {"tessel_page_removed", "tessel_search", "tessel_enumerate", "tessel_canvas_use",
        "tessel_answer", "tessel_unknown"},
       kept({1, 7})},
      {"only tessel_page_import", {"tessel_page_import"}, kept({1, 7, 9})},
      {"each set once",
       {"tessel_page_restore", "tessel_doc_get", "tessel_docs_export"},
       std::string(SERVER_INSTRUCTIONS)},
      {"all 15 gating names",
       {"tessel_page_create", "tessel_page_write", "tessel_page_append", "tessel_page_update",
        "tessel_page_insert", "tessel_page_move", "tessel_page_rename", "tessel_page_restore",
        "tessel_docs_refresh", "tessel_doc_get", "tessel_doc_save", "tessel_learn",
        "tessel_docs_export", "tessel_page_export", "tessel_page_import"},
       std::string(SERVER_INSTRUCTIONS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.visible), c.want);
    // Only the exact spelling "lean" selects the lean text. Other values, "Lean" included, behave
    // like the default instead of raising an error, and with "lean" the visible tools make no
    // difference.
    EXPECT_EQ(render(c.visible, {.profile = "compact"}), c.want);
    EXPECT_EQ(render(c.visible, {.profile = "Lean"}), c.want);
    EXPECT_EQ(render(c.visible, {.profile = "lean"}), SERVER_INSTRUCTIONS_LEAN);
  }
}

TEST(Render, CountMismatchIsARuntimeError) {
  auto ten = paragraphs();
  ten.push_back("one more");
  try {
    // gate takes both lists as arguments, so a mismatch can be produced without touching the real
    // texts. No tool is visible here, and the count must be checked all the same.
    detail::gate(ten, NEEDS(), {});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "SERVER_INSTRUCTIONS has 10 paragraphs, NEEDS has 9");
  }
  // "a" has an empty set and "b" needs tessel_x, which is visible, so both are kept and joined by
  // an empty line.
  EXPECT_EQ(detail::gate({"a", "b"}, {{}, {"tessel_x"}}, {"tessel_x"}), "a\n\nb");
}

// The wording is pinned word for word and in order, because a rewrite is found by its exact old
// text; an edit to the paragraph alone would turn it into a step that does nothing.
TEST(Render, CompactRewriteTexts) {
  struct Case {
    const char* name;
    std::string_view old_text;
    std::string_view new_text;
  };
  const Case cases[] = {
      {"session start", "At session start, call tessel_docs_refresh and follow what comes back:",
       "ONCE per session — not before every task, and never when a digest already arrived — call "
       "tessel_docs_refresh and follow what comes back:"},
      {"save what the user states",
       "Save in the other direction too, DURING the session rather than when asked: when the "
       "user states a lasting convention or preference, tessel_doc_save it",
       "Save in the other direction too, but only what the USER states — a lasting convention or "
       "preference in their words, never a record of your own actions — and tessel_doc_save it"},
      {"no routine lessons",
       "when you learn something worth keeping — a fix that worked, a gotcha, a failed approach "
       "— tessel_learn it (append-only, dated).",
       "when you learn something worth keeping — a fix that worked, a gotcha, a failed approach "
       "— tessel_learn it (append-only, dated); do not log routine, successful tool calls."},
  };
  // Checked first, since the loop indexes both lists up to the length of this table.
  ASSERT_EQ(COMPACT_REWRITES.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(COMPACT_REWRITES[i].first, cases[i].old_text);
    EXPECT_EQ(COMPACT_REWRITES[i].second, cases[i].new_text);
  }
}

TEST(Render, CompactRewrites) {
  // Growth in code points, not bytes, because the texts hold dashes that take three bytes in
  // UTF-8. The third rewrite turns a final "." into "; do not log routine, successful tool calls."
  // and so adds 43.
  const std::vector<std::size_t> growth{66, 24, 43};
  for (std::size_t i = 0; i < COMPACT_REWRITES.size(); ++i) {
    const auto& [old_text, new_text] = COMPACT_REWRITES[i];
    EXPECT_EQ(core::cp_len(new_text) - core::cp_len(old_text), growth[i]) << old_text;
    // A rewrite may change the advice but not the set of tools it names, so the gating sets stay
    // right for the rewritten paragraph.
    EXPECT_EQ(mentions(old_text), mentions(new_text));
  }

  // Making each mentioned tool visible opens every gate, so the whole text can be compared.
  const NameSet named = mentions(SERVER_INSTRUCTIONS);
  const std::vector<std::string> all(named.begin(), named.end());
  const std::string text = render(all, {.rewrites = COMPACT_REWRITES});
  std::string want(SERVER_INSTRUCTIONS);
  for (const auto& [old_text, new_text] : COMPACT_REWRITES) {
    want = core::replace_all(want, old_text, new_text);
  }
  EXPECT_EQ(text, want);
  // 133 is 66 + 24 + 43, which holds only if each old text was replaced exactly once.
  EXPECT_EQ(core::cp_len(text), core::cp_len(SERVER_INSTRUCTIONS) + 133);
  for (const auto& [old_text, new_text] : COMPACT_REWRITES) {
    SCOPED_TRACE(new_text);
    EXPECT_EQ(text.find(old_text), std::string::npos);
    const auto at = text.find(new_text);
    ASSERT_NE(at, std::string::npos);
    // Searching again from one past the first hit shows that the new text occurs only once.
    EXPECT_EQ(text.find(new_text, at + 1), std::string::npos);
  }

  // Nothing to rewrite without the standing-docs paragraph, or in the lean text.
  EXPECT_EQ(render({"tessel_page_create"}, {.rewrites = COMPACT_REWRITES}),
            kept({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(render(all, {.profile = "lean", .rewrites = COMPACT_REWRITES}),
            SERVER_INSTRUCTIONS_LEAN);
}

TEST(Render, ReadOnlyDropsEverySentenceThatAsksForAWrite) {
  // Each sentence is found once, so a change of the texts cannot leave one behind.
  for (const auto& [old_text, new_text] : READONLY_REWRITES) {
    SCOPED_TRACE(old_text);
    // The full and the lean text are searched as one, so an entry may belong to either of them. A
    // sentence standing in both would be found twice and fail.
    const std::string both =
        std::string(SERVER_INSTRUCTIONS) + "\n\n" + std::string(SERVER_INSTRUCTIONS_LEAN);
    const auto at = both.find(old_text);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(both.find(old_text, at + 1), std::string::npos);
  }
  // All mentioned tools are visible, the writing ones included, so it is not the list of visible
  // tools that removes the words looked for below.
  const NameSet named = mentions(SERVER_INSTRUCTIONS);
  const std::vector<std::string> all(named.begin(), named.end());
  for (const char* profile : {"full", "lean"}) {
    SCOPED_TRACE(profile);
    const std::string text =
        render(all, {.profile = profile, .rewrites = COMPACT_REWRITES, .readonly = true});
    for (const char* hidden : {"tessel_doc_save", "tessel_learn", "tessel_remember", "`setup`"}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
  }
}

TEST(Render, RewritesApplyInOrderOnEachOthersResult) {
  // The second entry matches only what the first has produced: "Tessel is the" becomes "X is the"
  // and then "Y was the". An empty old text must be skipped, or "Z" would show up in the result.
  const std::vector<Rewrite> chain{{"Tessel is", "X is"}, {"X is the", "Y was the"}, {"", "Z"}};
  EXPECT_EQ(render({}, {.rewrites = chain}),
            core::replace_all(kept({1, 7}), "Tessel is the", "Y was the"));
}

TEST(Render, DisplayMapsEveryNameButSentinelKeys) {
  std::vector<std::string> seen;
  // Only one name is respelled and the others come back as they are, while seen records each call
  // for the check at the end.
  const Display display = [&](std::string_view name) {
    seen.emplace_back(name);
    return name == "tessel_docs_refresh" ? std::string("tessel_docs_read(op='refresh')")
                                         : std::string(name);
  };
  const NameSet named = mentions(SERVER_INSTRUCTIONS);
  const std::vector<std::string> all(named.begin(), named.end());
  const std::string extra = "Aliases: tessel_docs_refresh → tessel_docs_read op=refresh.";
  const std::string text =
      render(all, {.display = display, .extra = extra, .rewrites = COMPACT_REWRITES});

  std::string want(SERVER_INSTRUCTIONS);
  for (const auto& [old_text, new_text] : COMPACT_REWRITES) {
    want = core::replace_all(want, old_text, new_text);
  }
  // The mapping comes after the rewrites. The first old text contains tessel_docs_refresh, so with
  // the name respelled beforehand it would no longer be found.
  want = core::replace_all(want, "tessel_docs_refresh", "tessel_docs_read(op='refresh')");
  // The extra paragraph names tessel_docs_refresh too and keeps that spelling, because it is added
  // after the mapping.
  EXPECT_EQ(text, want + "\n\n" + extra);
  EXPECT_NE(text.find("ONCE per session — not before every task, and never when a digest already "
                      "arrived — call tessel_docs_read(op='refresh') and follow"),
            std::string::npos);

  // Called once per match in text order, never with the sentinel key.
  std::vector<std::string> matches;
  // Rendered without display, this text still has the original names, so scanning it gives the
  // calls expected, in order.
  const std::string unmapped = render(all, {.rewrites = COMPACT_REWRITES});
  for (const auto& m : core::scan_tool_matches(unmapped)) {
    // The scan does report the sentinel key, without its leading underscores, so it is filtered
    // out here to match what render passes on.
    if (m.text != "tessel_sync__") matches.emplace_back(m.text);
  }
  EXPECT_EQ(seen, matches);
  EXPECT_GT(seen.size(), all.size());  // repeated names are mapped each time
}

TEST(Render, DisplayErrorsPassThrough) {
  const Display failing = [](std::string_view) -> std::string { throw ValueError("boom"); };
  // No tool is visible, yet display is still called, because the paragraphs that are always kept
  // name tools themselves. The exception must come out of render with its own type.
  EXPECT_THROW(render({}, {.display = failing}), ValueError);
}

TEST(Render, ExtraParagraph) {
  struct Case {
    std::string_view name;
    std::string extra;
    std::string want;
  };
  // Only an empty extra text is left out; a single blank counts as a paragraph. The last case
  // names a tool that is not visible and is kept, since the extra text is not gated.
  const std::vector<Case> cases{
      {"empty adds nothing", "", kept({1, 7})},
      {"one blank", " ", kept({1, 7}) + "\n\n "},
      {"kept as written", "See tessel_page_create.", kept({1, 7}) + "\n\nSee tessel_page_create."},
  };
  // Mapping each name to one fixed word makes it plain if the extra paragraph were respelled by
  // mistake.
  const Display upper = [](std::string_view) { return std::string("MAPPED"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render({}, {.extra = c.extra}), c.want);
    // Cutting the kept paragraphs off the expected text leaves the separator and the extra text,
    // or nothing in the empty case, which must follow the lean text in the same way.
    EXPECT_EQ(render({}, {.profile = "lean", .extra = c.extra}),
              std::string(SERVER_INSTRUCTIONS_LEAN) + c.want.substr(kept({1, 7}).size()));
  }
  // The extra paragraph is neither rewritten nor respelled.
  EXPECT_EQ(render({}, {.display = upper, .extra = "tessel_learn", .rewrites = COMPACT_REWRITES}),
            render({}, {.display = upper}) + "\n\ntessel_learn");
}

}  // namespace
}  // namespace tessel::instructions
