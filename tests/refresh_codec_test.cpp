// The doc sentinel and the Markdown codec of the agent docs.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Lets the tables below hold blocks as JSON text; a typing error in a row surfaces as a parse
// failure.
Json json(std::string_view text) { return core::parse_json(text); }

// A name starts with a lower-case ASCII letter or a digit and goes on with those, dots,
// underscores or hyphens, up to 64 characters.
TEST(ValidName, AcceptsSlugsUpToSixtyFourCharacters) {
  struct Case {
    std::string_view name;
    std::string input;
    bool valid;
  };
  // One line feed at the very end is tolerated, a second one or one inside is not. The round trip
  // further down relies on this: such a name can be written, and reads back without the line feed.
  const Case cases[] = {
      {"one letter", "a", true},
      {"one digit", "0", true},
      {"dots underscores hyphens digits later", "a.b_c-9", true},
      {"64 characters", std::string(64, 'a'), true},
      {"65 characters", std::string(65, 'a'), false},
      {"starts with hyphen", "-a", false},
      {"starts with dot", ".a", false},
      {"starts with underscore", "_a", false},
      {"capital letter", "aB", false},
      {"blank inside", "a b", false},
      {"empty", "", false},
      {"non-ASCII letter", "caf\u00e9", false},
      {"one final line feed", "release\n", true},
      {"two final line feeds", "release\n\n", false},
      {"line feed inside", "rel\nease", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_name(c.input), c.valid);
  }
}

// The result is compared as text, so member order and the blanks after commas and colons are part
// of the format. The order is marker, name, kind, trigger, pinned, version; an empty trigger and a
// false pinned are left out, which leaves four members by default.
TEST(MakeSentinel, WritesMembersInOrder) {
  struct Case {
    std::string_view name;
    SentinelOptions options;
    std::string expected;
  };
  // The version may be a number or an integer text and is cut towards zero, 2.9 to 2. Zero is
  // written as it is, although parse_sentinel reads it back as 1. In the last row the option holds
  // a real line feed and a real accented letter, while the raw string expects the escapes spelled
  // out with backslashes.
  const Case cases[] = {
      {"defaults: four members",
       {},
       R"({"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", "v": 1})"},
      {"trigger before pinned",
       {.when_to_use = "on release", .pinned = true},
       R"({"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", )"
       R"("when_to_use": "on release", "pinned": true, "v": 1})"},
      {"fraction truncated",
       {.v = 2.9},
       R"({"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", "v": 2})"},
      {"integer text with blanks",
       {.v = " 3 "},
       R"({"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", "v": 3})"},
      {"version not raised",
       {.v = 0},
       R"({"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", "v": 0})"},
      {"control and non-ASCII escaped",
       {.when_to_use = "a\nb \u00e9"},
       R"({"__tessel_agent_doc__": 1, "name": "agent-memory-guide", "kind": "doc", )"
       R"("when_to_use": "a\nb \u00e9", "v": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_sentinel("agent-memory-guide", "doc", c.options), c.expected);
  }
}

// Writing is stricter than reading: a text that is no integer and a null both raise here, with
// different error types, whereas parse_sentinel falls back to version 1 for either.
TEST(MakeSentinel, FailsOnVersionWithoutInteger) {
  try {
    make_sentinel("a", "doc", {.v = "two"});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid integer: 'two'");
  }
  EXPECT_THROW(make_sentinel("a", "doc", {.v = nullptr}), TypeError);
}

TEST(ParseSentinel, RoundTripsWhatMakeSentinelWrites) {
  // The trigger of 250 characters comes back with 200, so a round trip keeps only the start of a
  // long one. Name, kind, pinned and version survive unchanged.
  const std::string text = make_sentinel(
      "release-checklist", "skill", {.when_to_use = std::string(250, 'w'), .pinned = true, .v = 3});
  const auto got = parse_sentinel("  \n" + text + "\n  ");
  // Stops the test before an empty optional is dereferenced, which would be undefined behaviour.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Sentinel{.name = "release-checklist",
                            .kind = "skill",
                            .when_to_use = std::string(200, 'w'),
                            .pinned = true,
                            .v = 3}));
  // A name valid only through its final line feed reads back without it.
  EXPECT_EQ(parse_sentinel(make_sentinel("notes\n", "doc"))->name, "notes");
}

// Rejection gives nullopt, never an exception, and is kept for texts that are no single JSON
// object, a marker that does not count as true, and a name that is missing or not valid. Every
// other odd member is replaced by a default or ignored.
TEST(ParseSentinel, AcceptAndRejectTable) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Sentinel> expected;
  };
  // Builds the expected record for the name "a"; the defaults are what a sentinel holding just
  // marker and name has to give.
  const auto doc = [](std::string kind = "doc", std::int64_t v = 1, std::string when = "",
                      bool pinned = false) {
    return Sentinel{.name = "a",
                    .kind = std::move(kind),
                    .when_to_use = std::move(when),
                    .pinned = pinned,
                    .v = v};
  };
  // The quoted marker key, put between raw strings so that each row shows only the value under
  // test.
  const std::string m = R"("__tessel_agent_doc__")";
  // The marker and pinned go by truth value: 0, false, null and "" are false, but the text "false"
  // is not empty and so pins the doc. The name is trimmed but not lower-cased, so "Notes" fails,
  // while the kind is both, so " Skill " becomes "skill"; an unrecognised kind becomes "doc". A
  // version below 1, or one that gives no integer, becomes 1. 1e300 is finite yet beyond 64 bits,
  // so it has to be caught before conversion, which C++ leaves undefined for such values. The
  // trigger keeps its blanks.
  const Case cases[] = {
      {"minimal", "{" + m + R"(: 1, "name": "a"})", doc()},
      {"trailing word", "{" + m + R"(: 1, "name": "a"} more)", std::nullopt},
      {"second object", "{" + m + R"(: 1, "name": "a"} {})", std::nullopt},
      {"plain paragraph", "just a paragraph", std::nullopt},
      {"key but no JSON", "see __tessel_agent_doc__ here", std::nullopt},
      {"array holding the key", "[" + m + R"(, {"name": "a"}])", std::nullopt},
      {"key only as a value", R"({"x": "__tessel_agent_doc__", "name": "a"})", std::nullopt},
      {"marker 0", "{" + m + R"(: 0, "name": "a"})", std::nullopt},
      {"marker false", "{" + m + R"(: false, "name": "a"})", std::nullopt},
      {"marker null", "{" + m + R"(: null, "name": "a"})", std::nullopt},
      {"marker empty text", "{" + m + R"(: "", "name": "a"})", std::nullopt},
      {"marker text 1", "{" + m + R"(: "1", "name": "a"})", doc()},
      {"marker true", "{" + m + R"(: true, "name": "a"})", doc()},
      {"marker not first", R"({"name": "a", )" + m + ": 1}", doc()},
      {"no name", "{" + m + ": 1}", std::nullopt},
      {"capital letters in name", "{" + m + R"(: 1, "name": "Notes"})", std::nullopt},
      {"name stripped", "{" + m + R"(: 1, "name": "  a "})", doc()},
      {"number name", "{" + m + R"(: 1, "name": 42})",
       Sentinel{.name = "42", .kind = "doc", .when_to_use = "", .pinned = false, .v = 1}},
      {"kind Skill with blanks", "{" + m + R"(: 1, "name": "a", "kind": " Skill "})", doc("skill")},
      {"other kind", "{" + m + R"(: 1, "name": "a", "kind": "guide"})", doc()},
      {"number kind", "{" + m + R"(: 1, "name": "a", "kind": 5})", doc()},
      {"learnings kind", "{" + m + R"(: 1, "name": "a", "kind": "learnings"})", doc("learnings")},
      {"version 0", "{" + m + R"(: 1, "name": "a", "v": 0})", doc("doc", 1)},
      {"version -3", "{" + m + R"(: 1, "name": "a", "v": -3})", doc("doc", 1)},
      {"version 2.9", "{" + m + R"(: 1, "name": "a", "v": 2.9})", doc("doc", 2)},
      {"version text 7", "{" + m + R"(: 1, "name": "a", "v": "7"})", doc("doc", 7)},
      {"version text 7.5", "{" + m + R"(: 1, "name": "a", "v": "7.5"})", doc("doc", 1)},
      {"version word", "{" + m + R"(: 1, "name": "a", "v": "seven"})", doc("doc", 1)},
      {"version null", "{" + m + R"(: 1, "name": "a", "v": null})", doc("doc", 1)},
      {"version array", "{" + m + R"(: 1, "name": "a", "v": [2]})", doc("doc", 1)},
      {"version beyond 64 bits", "{" + m + R"(: 1, "name": "a", "v": 1e300})", doc("doc", 1)},
      {"version too large to be finite", "{" + m + R"(: 1, "name": "a", "v": 1e400})",
       doc("doc", 1)},
      {"version too small to be finite", "{" + m + R"(: 1, "name": "a", "v": -1e400})",
       doc("doc", 1)},
      {"version true", "{" + m + R"(: 1, "name": "a", "v": true})", doc("doc", 1)},
      {"trigger blanks kept", "{" + m + R"(: 1, "name": "a", "when_to_use": "  on x  "})",
       doc("doc", 1, "  on x  ")},
      {"pinned text false", "{" + m + R"(: 1, "name": "a", "pinned": "false"})",
       doc("doc", 1, "", true)},
      {"pinned 0", "{" + m + R"(: 1, "name": "a", "pinned": 0})", doc()},
      {"future key ignored", "{" + m + R"(: 1, "name": "a", "future": {"x": 1}})", doc()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sentinel(c.text), c.expected);
  }
}

// The expected blocks are compared as serialized text, so block_type has to come before text and
// the spacing has to match what json_text writes.
struct ReadCase {
  std::string_view name;
  std::string markdown;
  std::string blocks;  // the expected blocks as JSON text
};

// The trace lasts until this function returns, so a failure names its own case and no later one.
void expect_reads(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(core::json_text(markdown_to_blocks(c.markdown)), c.blocks);
}

// The line is trimmed first, then its marker is looked for together with the one blank that must
// follow. A marker without that blank is ordinary text.
TEST(MarkdownToBlocks, ReadsSingleLines) {
  // Exactly one blank belongs to the marker, so "#  word" keeps the second one in its text. To-do
  // markers are tried before the plain bullet: "- [x]word" misses the blank after the bracket and
  // falls through to a bullet with the text "[x]word". Numbers are dropped, so "12. step" gives
  // just "step". Of the rules made of repeated signs, only three hyphens in a row make a divider;
  // "- - -" starts like a bullet and is read as one.
  const ReadCase cases[] = {
      {"four hash marks", "#### deep", R"([{"block_type": "paragraph", "text": "#### deep"}])"},
      {"hash without blank", "#word", R"([{"block_type": "paragraph", "text": "#word"}])"},
      {"hash and two blanks", "#  word", R"([{"block_type": "heading_1", "text": " word"}])"},
      {"heading 2", "## two", R"([{"block_type": "heading_2", "text": "two"}])"},
      {"heading 3", "  ### three  ", R"([{"block_type": "heading_3", "text": "three"}])"},
      {"asterisk bullet", "* item", R"([{"block_type": "bulleted", "text": "item"}])"},
      {"plus sign", "+ item", R"([{"block_type": "paragraph", "text": "+ item"}])"},
      {"done capital X", "- [X] shipped", R"([{"block_type": "todo_done", "text": "shipped"}])"},
      {"done small x", "- [x] shipped", R"([{"block_type": "todo_done", "text": "shipped"}])"},
      {"open to-do", "- [ ] later", R"([{"block_type": "todo", "text": "later"}])"},
      {"done without blank", "- [x]word", R"([{"block_type": "bulleted", "text": "[x]word"}])"},
      {"numbered dot", "12. step", R"([{"block_type": "numbered", "text": "step"}])"},
      {"numbered paren", "3) step", R"([{"block_type": "numbered", "text": "step"}])"},
      {"numbered no blank", "1.step", R"([{"block_type": "paragraph", "text": "1.step"}])"},
      {"bullet holding a number", "- 1. x", R"([{"block_type": "bulleted", "text": "1. x"}])"},
      {"spaced hyphens", "- - -", R"([{"block_type": "bulleted", "text": "- -"}])"},
      {"three asterisks", "***", R"([{"block_type": "paragraph", "text": "***"}])"},
      {"three underscores", "___", R"([{"block_type": "paragraph", "text": "___"}])"},
      {"quote without blank", ">word", R"([{"block_type": "paragraph", "text": ">word"}])"},
      {"quote", "> said", R"([{"block_type": "quote", "text": "said"}])"},
      {"divider with blanks", "  ---  ", R"([{"block_type": "divider", "text": ""}])"},
      {"nothing", "", "[]"},
      {"blank lines only", " \n\t\n", "[]"},
  };
  for (const auto& c : cases) expect_reads(c);
}

// blocks_to_markdown writes empty items without the blank after the marker, and without that blank
// the marker is not recognised. An empty heading is written as "#" and comes back as a paragraph.
// An empty to-do is written as "- [ ]", which still starts with a hyphen and a blank, so it comes
// back as a bullet. Storing and rereading an empty item therefore changes its type.
TEST(MarkdownToBlocks, ReadsRenderedEmptyItemsAsOtherTypes) {
  const ReadCase cases[] = {
      {"empty heading", "#", R"([{"block_type": "paragraph", "text": "#"}])"},
      {"empty bullet", "-", R"([{"block_type": "paragraph", "text": "-"}])"},
      {"empty numbered", "1.", R"([{"block_type": "paragraph", "text": "1."}])"},
      {"empty quote", ">", R"([{"block_type": "paragraph", "text": ">"}])"},
      {"empty to-do", "- [ ]", R"([{"block_type": "bulleted", "text": "[ ]"}])"},
      {"empty done", "- [x]", R"([{"block_type": "bulleted", "text": "[x]"}])"},
  };
  for (const auto& c : cases) expect_reads(c);
}

// Lines of a paragraph are trimmed one by one and joined by a line feed, until a blank line or the
// start of another block. Inside a fence nothing is trimmed or interpreted, which keeps
// indentation, blank lines and hash marks of code.
TEST(MarkdownToBlocks, ReadsParagraphsFencesAndLineBreaks) {
  // The language after an opening fence and any text after a closing one are dropped. A fence that
  // is never closed takes the rest of the input, and one opened on the last line still gives a
  // block, with empty text. CR LF pairs are read as plain line feeds, inside code as well.
  const ReadCase cases[] = {
      {"two lines one paragraph", "  first  \n second ",
       R"([{"block_type": "paragraph", "text": "first\nsecond"}])"},
      {"blank line ends a paragraph", "a\n   \nb",
       R"([{"block_type": "paragraph", "text": "a"}, {"block_type": "paragraph", "text": "b"}])"},
      {"heading ends a paragraph", "a\n# h",
       R"([{"block_type": "paragraph", "text": "a"}, {"block_type": "heading_1", "text": "h"}])"},
      {"fence with language", "```python\n  x = 1  \n\n# not a heading\n```",
       R"([{"block_type": "code", "text": "  x = 1  \n\n# not a heading"}])"},
      {"closing fence with text", "```\ncode\n``` trailing\nafter",
       R"([{"block_type": "code", "text": "code"}, {"block_type": "paragraph", "text": "after"}])"},
      {"indented fences", "para\n  ```\n- x\n  ```",
       R"([{"block_type": "paragraph", "text": "para"}, {"block_type": "code", "text": "- x"}])"},
      {"unclosed fence", "```\nline one\n\nline two",
       R"([{"block_type": "code", "text": "line one\n\nline two"}])"},
      {"fence opened on the last line", "text\n```",
       R"([{"block_type": "paragraph", "text": "text"}, {"block_type": "code", "text": ""}])"},
      {"CR LF pairs", "# T\r\n\r\n```\r\na\r\nb\r\n```\r\n- x\r\n",
       R"([{"block_type": "heading_1", "text": "T"}, {"block_type": "code", "text": "a\nb"}, )"
       R"({"block_type": "bulleted", "text": "x"}])"},
      {"blank line between bullets", "- a\n\n- b",
       R"([{"block_type": "bulleted", "text": "a"}, {"block_type": "bulleted", "text": "b"}])"},
  };
  for (const auto& c : cases) expect_reads(c);
}

// List items that follow each other form a run and are joined by one line feed; everything else is
// separated by a blank line. What ends a run and what leaves it alone is the point of most rows.
TEST(BlocksToMarkdown, RendersEachBlockType) {
  struct Case {
    std::string_view name;
    std::string blocks;
    std::string markdown;
  };
  // Blocks are sorted by order first; a missing one counts as 0, the text "1" as the number 1, and
  // equal ones keep their input order. A blank paragraph is skipped and leaves the run whole, but
  // a sentinel is skipped and still ends it, so the bullets around it get a blank line between
  // them. Each line of a multi-line bullet or quote gets its own marker. Numbered items are all
  // written as "1.", and an unknown type is written as a paragraph with its blanks kept.
  const Case cases[] = {
      {"order -1, none, 1, 2",
       R"([{"order": 2, "text": "d"}, {"text": "b"}, {"order": "1", "text": "c"},
           {"order": -1, "text": "a"}])",
       "a\n\nb\n\nc\n\nd"},
      {"equal orders keep input order", R"([{"order": 1, "text": "x"}, {"order": 1, "text": "y"}])",
       "x\n\ny"},
      {"non-mapping items ignored", R"([1, "text", null, {"text": "kept"}])", "kept"},
      {"mixed list types in one run",
       R"([{"block_type": "bulleted", "text": "a"}, {"block_type": "todo", "text": "b"},
           {"block_type": "numbered", "text": "c"}, {"block_type": "todo_done", "text": "d"}])",
       "- a\n- [ ] b\n1. c\n- [x] d"},
      {"heading breaks a run",
       R"([{"block_type": "bulleted", "text": "a"}, {"block_type": "heading_2", "text": "h"},
           {"block_type": "bulleted", "text": "b"}])",
       "- a\n\n## h\n\n- b"},
      {"blank paragraph keeps the run",
       R"([{"block_type": "bulleted", "text": "a"}, {"block_type": "paragraph", "text": "  "},
           {"block_type": "bulleted", "text": "b"}])",
       "- a\n- b"},
      {"paragraph breaks the run",
       R"([{"block_type": "bulleted", "text": "a"}, {"text": "p"},
           {"block_type": "bulleted", "text": "b"}])",
       "- a\n\np\n\n- b"},
      {"divider breaks the run and drops its text",
       R"([{"block_type": "todo", "text": "a"}, {"block_type": "divider", "text": "gone"},
           {"block_type": "todo", "text": "b"}])",
       "- [ ] a\n\n---\n\n- [ ] b"},
      {"code breaks the run",
       R"([{"block_type": "bulleted", "text": "a"}, {"block_type": "code", "text": ""},
           {"block_type": "bulleted", "text": "b"}])",
       "- a\n\n```\n\n```\n\n- b"},
      {"sentinel breaks the run and is left out",
       R"([{"block_type": "bulleted", "text": "a"},
           {"block_type": "bulleted", "text": " { \"__tessel_sync__\": 1}"},
           {"block_type": "bulleted", "text": "b"}])",
       "- a\n\n- b"},
      {"agent-doc sentinel left out whatever its type",
       R"([{"block_type": "code", "text": "{\"__tessel_agent_doc__\": 1, \"name\": \"a\"}"},
           {"text": "body"}])",
       "body"},
      {"capital letters after the prefix are no sentinel",
       R"([{"text": "{\"__tessel_Sync__\": 1}"}])", R"({"__tessel_Sync__": 1})"},
      {"multi-line bullet", R"([{"block_type": "bulleted", "text": "a\nb"}])", "- a\n- b"},
      {"quote with an empty middle line", R"([{"block_type": "quote", "text": "a\n\nb"}])",
       "> a\n> \n> b"},
      {"empty items lose the blank",
       R"([{"block_type": "heading_1"}, {"block_type": "quote", "text": ""},
           {"block_type": "numbered"}, {"block_type": "todo"}])",
       "#\n\n>\n\n1.\n- [ ]"},
      {"single line break keeps the blank", R"([{"block_type": "bulleted", "text": "\n"}])", "- "},
      {"unknown type as a paragraph", R"([{"block_type": "callout", "text": "  as is "}])",
       "  as is "},
      {"number text", R"([{"text": 42}])", "42"},
      {"nothing", "[]", ""},
      {"null", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocks_to_markdown(json(c.blocks)), c.markdown);
  }
}

// Numeric text is accepted as an order, as the first row of the table above shows; other text
// raises instead of being sorted to some default place.
TEST(BlocksToMarkdown, FailsOnOrderThatIsNoNumber) {
  try {
    blocks_to_markdown(json(R"([{"order": "first", "text": "x"}])"));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid number: 'first'");
  }
}

// Reading and writing again normalises the text, so the third member is often not the input. It
// shows what a saved doc loses.
TEST(Codec, RoundTrips) {
  struct Case {
    std::string_view name;
    std::string markdown;
    std::string back;
  };
  // Numbers restart at "1.", a capital X becomes small, a fence loses its language and an open one
  // gets closed. In the quote row the middle line is trimmed to ">", which without its blank is a
  // paragraph, so one quote comes back as three blocks separated by blank lines.
  const Case cases[] = {
      {"heading, bullets, paragraph", "# Title\n\n- one\n- two\n\nClosing line.",
       "# Title\n\n- one\n- two\n\nClosing line."},
      {"to-dos and numbers", "- [ ] open\n- [X] done\n3) third",
       "- [ ] open\n- [x] done\n1. third"},
      {"blank line inside a list disappears", "- a\n\n- b", "- a\n- b"},
      {"fence without closing", "```sh\nmake\n", "```\nmake\n```"},
      {"quote with empty middle line", "> a\n> \n> b", "> a\n\n>\n\n> b"},
      {"CR LF", "## H\r\ntext\r\n", "## H\n\ntext"},
      {"divider", "a\n---\nb", "a\n\n---\n\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocks_to_markdown(markdown_to_blocks(c.markdown)), c.back);
  }
}

// seeded_blocks treats a line break inside a block as mere wrapping and replaces it by a blank.
// markdown_to_blocks keeps it as a line feed in a paragraph and does not add a following line to a
// list item.
TEST(SeededBlocks, JoinsHardWrappedLinesToTheBlockTheyContinue) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string blocks;
  };
  // List items, quotes and paragraphs take continuation lines, trimmed and joined by one blank: "-
  // a" and "  b" give "a b". Headings, dividers and closed fences take none, so the next line
  // opens a paragraph. Any line with a marker of its own starts a new block, and line feeds in
  // code stay.
  const Case cases[] = {
      {"a wrapped list item and paragraph", "- a\nb\n\nc\nd",
       R"([{"block_type": "bulleted", "text": "a b"}, {"block_type": "paragraph", "text": "c d"}])"},
      {"the next item starts a block of its own", "- a\n  b\n- c",
       R"([{"block_type": "bulleted", "text": "a b"}, {"block_type": "bulleted", "text": "c"}])"},
      {"a heading takes no continuation", "# T\nx",
       R"([{"block_type": "heading_1", "text": "T"}, {"block_type": "paragraph", "text": "x"}])"},
      {"numbered, quote and divider lines start blocks", "> q\nr\n1. n\n---\nz",
       R"([{"block_type": "quote", "text": "q r"}, {"block_type": "numbered", "text": "n"}, )"
       R"({"block_type": "divider", "text": ""}, {"block_type": "paragraph", "text": "z"}])"},
      {"fenced lines stay as they are", "text\n```\na\nb\n```\nafter",
       R"([{"block_type": "paragraph", "text": "text"}, {"block_type": "code", "text": "a\nb"}, )"
       R"({"block_type": "paragraph", "text": "after"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::json_text(seeded_blocks(c.text)), c.blocks);
  }
  // The guide's list items are one block each, with no stray paragraphs.
  std::size_t paragraphs_after_items = 0;
  // Applied to the real guide, whose list items are hard-wrapped. A continuation line that was not
  // joined would show up as a paragraph directly after a bullet.
  const Json guide = seeded_blocks(GUIDE_DOC_BODY);
  // Starts at 1 because each block is compared with the one before it. A paragraph placed on
  // purpose right after a list in the guide would be counted too.
  for (std::size_t i = 1; i < guide.size(); ++i) {
    if (guide[i]["block_type"] == "paragraph" && guide[i - 1]["block_type"] == "bulleted") {
      ++paragraphs_after_items;
    }
  }
  EXPECT_EQ(paragraphs_after_items, 0u);
}

// Looks only at how the text begins: optional blanks, a brace, optional blanks, then a quoted key
// with the product's prefix. The value after the key plays no part in these cases.
TEST(IsProductSentinel, MatchesEveryProductKeyAtTheStart) {
  EXPECT_TRUE(is_product_sentinel(R"(  { "__tessel_agent_doc__": 1, "name": "evil"})"));
  EXPECT_TRUE(is_product_sentinel(R"({"__tessel_sync__":1})"));
  // Text in front of the brace, or the key standing as a value, makes it ordinary content. Such
  // text has to stay in rendered docs, where blocks recognised as sentinels are left out.
  EXPECT_FALSE(is_product_sentinel(R"(see {"__tessel_sync__":1})"));
  EXPECT_FALSE(is_product_sentinel(R"({"name": "__tessel_sync__"})"));
}

}  // namespace
}  // namespace tessel::refresh
