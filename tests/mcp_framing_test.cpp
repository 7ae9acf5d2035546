/*
 * Feeds byte chunks to a LineReader and compares the lines that come out with the expected ones.
 * The table test covers splitting, line ends and overlong lines with a small limit. The other
 * tests cover emptying the reader through `finish` and the default limit at its exact edge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/framing.hpp"

namespace tessel::mcp {
namespace {

Line text(std::string s) { return Line{.text = std::move(s), .overlong = false}; }
// An overlong line comes out with empty text, so none of its bytes are passed on.
const Line OVERLONG{.text = "", .overlong = true};

struct Case {
  std::string_view name;
  std::vector<std::string> chunks;  // fed one after another
  std::vector<Line> lines;          // all lines, finish() included
};

TEST(LineReader, SplitsChunksIntoLines) {
  const Case cases[] = {
      {"one line", {"abc\n"}, {text("abc")}},
      {"two lines in one chunk", {"a\nb\n"}, {text("a"), text("b")}},
      {"line split across chunks", {"ab", "c", "d\n"}, {text("abcd")}},
      {"line feed alone in a chunk", {"ab", "\n", "c\n"}, {text("ab"), text("c")}},
      {"carriage return before the line feed is dropped", {"a\r\n"}, {text("a")}},
      {"carriage return elsewhere is kept", {"a\rb\n"}, {text("a\rb")}},
      {"empty lines come out empty", {"\n\n"}, {text(""), text("")}},
      {"last line without line feed comes from finish", {"a\nb"}, {text("a"), text("b")}},
      {"bytes are kept as they are", {"\xff\xfe\n"}, {text("\xff\xfe")}},
      {"line at the limit passes", {"12345678\n"}, {text("12345678")}},
      {"line over the limit is refused, the next is read",
       {"123456789\n", "ok\n"},
       {OVERLONG, text("ok")}},
      {"overlong line is reported once across chunks",
       {"12345", "6789", "0123", "45\nok\n"},
       {OVERLONG, text("ok")}},
      {"overlong line reported before its end arrives", {"1234567890"}, {OVERLONG}},
      {"overlong by parts then a short line", {"12345", "6789\nab\n"}, {OVERLONG, text("ab")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 8 excludes the line feed: "12345678" passes and "123456789" does not.
    LineReader reader(8);
    std::vector<Line> got;
    for (const auto& chunk : c.chunks) reader.feed(chunk, got);
    // An unfinished overlong line must come out once in total, not from `feed` and again from
    // here.
    if (auto last = reader.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(LineReader, FinishEmptiesTheReader) {
  LineReader reader(8);
  std::vector<Line> got;
  reader.feed("tail", got);
  EXPECT_EQ(reader.finish(), text("tail"));
  // The first call handed over the tail, so nothing is left.
  EXPECT_EQ(reader.finish(), std::nullopt);
}

TEST(LineReader, DefaultLimitIs64MiB) {
  EXPECT_EQ(MAX_LINE_BYTES, std::size_t{67108864});
  LineReader reader;
  std::vector<Line> got;
  // 64 * 1024 * 1024 = 67,108,864 bytes pass, and one more is refused.
  reader.feed(std::string(MAX_LINE_BYTES, 'x') + "\n", got);
  reader.feed(std::string(MAX_LINE_BYTES + 1, 'x') + "\n", got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text.size(), MAX_LINE_BYTES);
  EXPECT_EQ(got[1], OVERLONG);
}

}  // namespace
}  // namespace tessel::mcp
