// An edited Markdown text applied back to the page blocks it was made from.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

// Parses test JSON with the program's own parser, so expected and actual blocks are compared in
// the same representation.
Json json(std::string_view text) { return core::parse_json(text); }

// The page's Markdown with one text replaced, as a person edits the exported file.
std::string edited(const Json& blocks, std::string_view from, std::string_view to) {
  // Rendering the very blocks under test keeps the cases independent of how the renderer lays out
  // blank lines and markers.
  const std::string markdown = blocks_to_markdown(blocks);
  // A text missing from the rendering would make the edit a silent no-op, so it fails here and
  // prints the Markdown. The replacement touches every occurrence, hence a case needs a text that
  // occurs once.
  EXPECT_NE(markdown.find(from), std::string::npos) << markdown;
  return core::replace_all(markdown, from, to);
}

// The quotes are escaped because this text is spliced into a JSON string literal; after parsing,
// the block's text holds plain quotes.
const std::string SENTINEL = R"({\"__tessel_agent_doc__\": 1, \"name\": \"d\", \"kind\": \"doc\"})";

TEST(MergeMarkdown, KeepsTheBlocksAnEditLeavesAlone) {
  // Out of order on purpose: the page's order is "order", and it is not written back.
  const Json page = json(R"([
    {"order": 3, "block_type": "paragraph", "text": "The old plan.", "id": "b4"},
    {"order": 0, "block_type": "callout", "text": "Heads up", "variant": "warning", "id": "b1"},
    {"order": 1, "block_type": "embed", "url": "https://example.com/v", "id": "b2"},
    {"order": 2, "block_type": "quote", "text": "Said once", "color": "blue", "id": "b3"}])");
  // Ids, "variant" and "color" can only survive if the page's own block is taken over, since a
  // block read back from Markdown has none of them.
  const Json kept = json(R"([
    {"block_type": "callout", "text": "Heads up", "variant": "warning", "id": "b1"},
    {"block_type": "embed", "url": "https://example.com/v", "id": "b2"},
    {"block_type": "quote", "text": "Said once", "color": "blue", "id": "b3"}])");
  struct Case {
    std::string_view name;
    std::string from, to;
    std::string tail;  // the blocks after the kept three, as JSON
  };
  // A changed paragraph is built anew and loses its id "b4". With a bullet added after it the
  // paragraph itself is untouched, so there "b4" stays and only the bullet is new.
  const Case cases[] = {
      {"one word of the paragraph", "old plan", "new plan",
       R"([{"block_type": "paragraph", "text": "The new plan."}])"},
      {"the paragraph removed", "\n\nThe old plan.", "", "[]"},
      {"a paragraph added at the end", "The old plan.", "The old plan.\n\n- and more",
       R"([{"order": 3, "block_type": "paragraph", "text": "The old plan.", "id": "b4"},
           {"block_type": "bulleted", "text": "and more"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json want = kept;
    for (Json b : json(c.tail)) {
      // The third tail is written as the page has it, with its "order"; erasing the key gives the
      // form the merge returns, and does nothing for blocks without one.
      b.erase("order");
      want.push_back(std::move(b));
    }
    // The refusal is left at its default, so this comparison also fails when the merge refuses the
    // edit.
    EXPECT_EQ(merge_markdown(page, edited(page, c.from, c.to)), BlockMerge{.blocks = want});
  }
}

TEST(MergeMarkdown, BlocksThatRenderNothingKeepTheirPlace) {
  const Json doc = json(R"([{"block_type": "paragraph", "text": ")" + SENTINEL +
                        R"("}, {"block_type": "paragraph", "text": "First"},
    {"block_type": "image", "url": "a.png"}, {"block_type": "paragraph", "text": "Second"},
    {"block_type": "divider"}])");
  // Whole blocks are taken from the parsed page, so the expectations also catch a lost field such
  // as the image's "url".
  const Json sentinel = doc[0], image = doc[2], second = doc[3], divider = doc[4];
  const auto para = [](std::string_view text) {
    return Json{{"block_type", "paragraph"}, {"text", std::string(text)}};
  };
  struct Case {
    std::string_view name;
    std::string from, to;
    Json want;
  };
  // A new block lands beside the text it was typed next to: "Middle" was typed above "Second", so
  // it goes between the image and "Second", not before the image.
  const Case cases[] = {
      {"a line above everything goes after the sentinel", "First", "Top\n\nFirst",
       Json::array({sentinel, para("Top"), doc[1], image, second, divider})},
      {"a block replaced before an image stays before it", "First", "Erst",
       Json::array({sentinel, para("Erst"), image, second, divider})},
      {"a block added after the image comes after it", "Second", "Middle\n\nSecond",
       Json::array({sentinel, doc[1], image, para("Middle"), second, divider})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_markdown(doc, edited(doc, c.from, c.to)), BlockMerge{.blocks = c.want});
  }
}

TEST(MergeMarkdown, ABlockSplitByTheEditIsReplacedWhole) {
  // One bulleted block of two lines reads back as two bullets.
  const Json page = json(R"([{"block_type": "bulleted", "text": "a\nc", "id": "x"},
                              {"block_type": "paragraph", "text": "after", "id": "y"}])");
  // The bullets "a", "b" and "c" replace the one block "a\nc", so its id "x" is gone although
  // neither of its lines changed. The paragraph after it still matches as a whole and keeps "y".
  EXPECT_EQ(merge_markdown(page, edited(page, "- a\n", "- a\n- b\n")),
            BlockMerge{.blocks = json(R"([{"block_type": "bulleted", "text": "a"},
              {"block_type": "bulleted", "text": "b"}, {"block_type": "bulleted", "text": "c"},
              {"block_type": "paragraph", "text": "after", "id": "y"}])")});
}

TEST(MergeMarkdown, RefusesAnEditOfABlockMarkdownCannotCarry) {
  const Json page = json(R"([{"order": 0, "block_type": "paragraph", "text": "Intro"},
    {"order": 1, "block_type": "callout", "text": "Heads up", "variant": "warning"},
    {"order": 2, "block_type": "toggle", "text": "More"},
    {"order": 3, "block_type": "todo", "text": "Rotate keys", "flag": "high", "block_id": "t"},
    {"order": 4, "block_type": "quote", "text": "Said once", "color": "blue"}])");
  // The number is the block's position in page order counted from one, so the callout with order 1
  // is reported as 2. The block is returned without its "order".
  const BlockMerge::Refused callout{2, json(R"({"block_type": "callout", "text": "Heads up",
                                                "variant": "warning"})")};
  struct Case {
    std::string_view name;
    std::string from, to;
    BlockMerge::Refused refused;
  };
  // To-dos and quotes do have Markdown forms, but "flag" and "color" do not, so rebuilding those
  // blocks from edited text would drop the field. Removing the callout is refused just like
  // changing it.
  const Case cases[] = {
      {"its text edited", "Heads up", "Heads down", callout},
      {"its text removed", "Heads up\n\n", "", callout},
      {"a line added inside another such block",
       "More",
       "More\nand more",
       {3, json(R"({"block_type": "toggle", "text": "More"})")}},
      {"a to-do whose flag the Markdown cannot show ticked off",
       "- [ ] Rotate keys",
       "- [x] Rotate keys",
       {4,
        json(R"({"block_type": "todo", "text": "Rotate keys", "flag": "high", "block_id": "t"})")}},
      {"a coloured quote edited",
       "> Said once",
       "> Said twice",
       {5, json(R"({"block_type": "quote", "text": "Said once", "color": "blue"})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal yields no blocks at all, not a partial merge. The extra parentheses keep the comma
    // between the two members from splitting the macro's arguments.
    EXPECT_EQ(merge_markdown(page, edited(page, c.from, c.to)),
              (BlockMerge{.blocks = Json::array(), .refused = c.refused}));
  }
}

TEST(MergeMarkdown, AnOpenFenceMakesEveryBlockTouched) {
  // The code block's own fence line closes it early, so its Markdown reads back differently
  // alone than in the page: no block can be told apart.
  const Json page = json(R"([{"block_type": "paragraph", "text": ")" + SENTINEL +
                         R"("}, {"block_type": "code", "text": "x\n```\ny"},
    {"block_type": "paragraph", "text": "end"}, {"block_type": "embed", "url": "u"}])");
  // The new text stands for the whole page, so no edit of the rendering is needed. The code block
  // and "end" give way to one paragraph, while the sentinel and the embed stay on either side of
  // it.
  const BlockMerge merged = merge_markdown(page, "new text");
  EXPECT_EQ(
      merged,
      BlockMerge{.blocks = Json::array(
                     {page[0], {{"block_type", "paragraph"}, {"text", "new text"}}, page[3]})});
  // The callout's own text was never edited, but with every block counted as touched it is refused
  // all the same, as the fifth block of the page.
  Json with_callout = page;
  with_callout.push_back({{"block_type", "callout"}, {"text", "c"}});
  EXPECT_EQ(merge_markdown(with_callout, "new text").refused,
            (BlockMerge::Refused{5, with_callout[4]}));
}

}  // namespace
}  // namespace tessel::refresh
