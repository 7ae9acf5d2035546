// The regex dialect: whitespace classes, Unicode digits and words, "$" before a
// final line feed, anchoring, code-point offsets and the iteration rules.
#include <gtest/gtest.h>

#include <thread>

#include "core/errors.hpp"
#include "core/regex.hpp"

namespace tessel::core {
namespace {

// Fixes what patterns mean and how matches are reported. Table rows compile a pattern, run one
// method of Regex on a text and compare the outcome. Results are given in terms of the decoded
// text: offsets count code points, and an invalid byte appears as U+FFFD. Substitution follows the
// same iteration rules as find_all, and the last test uses one compiled object from eight threads
// at once.
TEST(RegexDialect, Classes) {
  struct Case {
    std::string_view name;
    std::string pattern, text;
    bool found;
  };
  // C++ halves the backslashes first: the pattern written with four before the s reaches the regex
  // as an escaped backslash and a plain s, so it matches the two characters \s and not a blank.
  // The rows with a leading ], a POSIX class and \Q...\E check that \s is recognised by its
  // context and not by a plain text search.
  const Case cases[] = {
      {"U+001C is whitespace", "^\\s$", "\x1C", true},
      {"U+001F is whitespace", "^\\s$", "\x1F", true},
      {"nbsp is whitespace", "^\\s$", "\xC2\xA0", true},
      {"ideographic space is whitespace", "^\\s$", "\xE3\x80\x80", true},
      {"zero width space is not", "^\\s$", "\xE2\x80\x8B", false},
      {"\\S on U+001C", "^\\S$", "\x1C", false},
      {"\\S on a letter", "^\\S$", "x", true},
      {"\\s inside a class", "^[\\sx]+$", "x\x1C x", true},
      {"\\s inside a negated class", "^[^\\s]+$", "ab\x1D", false},
      {"escaped backslash then s", "^\\\\s$", "\\s", true},
      {"escaped backslash is no class", "^\\\\s$", " ", false},
      {"literal ] first in class", "^[]\\s]+$", "] ]", true},
      {"posix class kept", "^[[:alpha:]\\s]+$", "ab c", true},
      {"quoted \\s stays literal", "^\\Q\\s\\E$", "\\s", true},
      {"Arabic-Indic digits", "^\\d+$", "\xD9\xA1\xD9\xA2", true},
      {"word has é", "^\\w+$", "caf\xC3\xA9_1", true},
      {"word has no hyphen", "^\\w+$", "a-b", false},
      {"$ before one final line feed", "a$", "a\n", true},
      {"$ not before two line feeds", "a$", "a\n\n", false},
      {"$ not before an inner line feed", "a$", "a\nb", false},
      {"dot does not match a line feed", "^a.b$", "a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // contains looks anywhere in the text, so rows that test a whole text carry their own ^ and $.
    EXPECT_EQ(Regex(c.pattern).contains(c.text), c.found);
  }
}

TEST(RegexDialect, Flags) {
  EXPECT_TRUE(Regex("^b$", {.multiline = true}).contains("a\nb\nc"));
  EXPECT_FALSE(Regex("^b$").contains("a\nb\nc"));
  EXPECT_TRUE(Regex("a.b", {.dotall = true}).contains("a\nb"));
  EXPECT_TRUE(Regex("bearer", {.ignore_case = true}).contains("BeArEr"));
  // The pattern is é and the text É. They differ in a byte outside ASCII, so folding ASCII letters
  // alone would not match them.
  EXPECT_TRUE(Regex("\xC3\xA9", {.ignore_case = true}).contains("\xC3\x89"));
}

TEST(RegexDialect, BadPatternsRaiseValueError) {
  try {
    // Building the object is enough to raise the error. \s is accepted inside a class, but \S
    // there is refused instead of being given another meaning.
    Regex("[\\S]");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bad regular expression: \\S inside a character class is not supported");
  }
  try {
    Regex("(a");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "bad regular expression: missing closing parenthesis");
  }
}

TEST(Regex, MatchIsAnchoredAtTheStartOnly) {
  const Regex re("b+");
  EXPECT_FALSE(re.match("abb"));
  const auto m = re.match("bba");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "bb");
  EXPECT_EQ(m->start, 0u);
  EXPECT_EQ(m->end, 2u);
}

TEST(Regex, SearchGivesCodePointOffsetsAndGroups) {
  const Regex re("(\xC3\xA9)(x)?(\\d)");
  // The literal is split so that the 7 is not read as part of the hex escape. The match begins at
  // byte 5, after one byte of "a" and four of the emoji, but at code point 2.
  const auto m = re.search(
      "a\xF0\x9F\x98\x80\xC3\xA9"
      "7");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text,
            "\xC3\xA9"
            "7");
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->end, 4u);
  // The whole match is not among the groups, so index 0 is the first pair of parentheses. A group
  // that took no part is nullopt, which differs from one that matched an empty text.
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(m->groups[0], "\xC3\xA9");
  EXPECT_EQ(m->groups[1], std::nullopt);
  EXPECT_EQ(m->groups[2], "7");
  EXPECT_FALSE(re.search("none"));
}

TEST(Regex, FindAllWithoutOverlapAndEmptyMatches) {
  struct Span {
    std::string text;
    std::size_t start, end;
    bool operator==(const Span&) const = default;
  };
  struct Case {
    std::string_view name;
    std::string pattern, text;
    std::vector<Span> spans;
  };
  // For x* on "abxd" the scan gives empty matches at 0 and 1, takes x from 2 to 3, then gives an
  // empty match at 3, right behind the real one, and another at the end. An empty match must still
  // move the scan forward by a whole code point, as the emoji row shows.
  const Case cases[] = {
      {"no overlap", "aa", "aaaaa", {{"aa", 0, 2}, {"aa", 2, 4}}},
      {"empty matches around a match",
       "x*",
       "abxd",
       {{"", 0, 0}, {"", 1, 1}, {"x", 2, 3}, {"", 3, 3}, {"", 4, 4}}},
      {"word boundaries", "\\b", "ab cd", {{"", 0, 0}, {"", 2, 2}, {"", 3, 3}, {"", 5, 5}}},
      {"code-point offsets",
       "\xC3\xA9",
       "a\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9",
       {{"\xC3\xA9", 1, 2}, {"\xC3\xA9", 3, 4}}},
      {"empty pattern over astral", "", "\xF0\x9F\x98\x80", {{"", 0, 0}, {"", 1, 1}}},
      {"invalid bytes read as U+FFFD",
       ".",
       "\xFF"
       "a",
       {{"\xEF\xBF\xBD", 0, 1}, {"a", 1, 2}}},
      {"none", "z", "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Span> got;
    for (const auto& m : Regex(c.pattern).find_all(c.text)) got.push_back({m.text, m.start, m.end});
    EXPECT_EQ(got, c.spans);
  }
}

TEST(Regex, Sub) {
  struct Case {
    std::string_view name;
    std::string pattern, text, replacement, out;
  };
  // In "baac" with a| the empty match before b gives a dash, each a gives one, and so do the empty
  // matches before c and at the end: "-b---c-". The replacement is literal text, so \1 and $1 are
  // copied as they stand.
  const Case cases[] = {
      {"every match", "\\s+", "a \x1C b\tc", "_", "a_b_c"},
      {"empty matches", "x*", "abxd", "-", "-a-b--d-"},
      {"alternation with empty", "a|", "baac", "-", "-b---c-"},
      {"no group references", "(a)", "a", "\\1$1", "\\1$1"},
      {"nothing to replace", "z", "abc", "-", "abc"},
      {"invalid input sanitized", "b",
       "\xFF"
       "b",
       "c",
       "\xEF\xBF\xBD"
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Regex(c.pattern).sub(c.text, c.replacement), c.out);
  }
  const Regex re("(\\w)(\\d)");
  // The callable form is the way to reuse groups. Both groups here must take part in a match, so
  // reading them without a check is valid.
  EXPECT_EQ(re.sub("a1 b2", [](const Match& m) { return *m.groups[1] + *m.groups[0]; }), "1a 2b");
}

TEST(Regex, MovableAndSharedAcrossThreads) {
  Regex moved("\\d+");
  Regex re = std::move(moved);
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(8);
  // The counters are sized before the threads start and each thread adds to its own element, so no
  // lock is needed. The index is captured by value because the loop goes on changing it.
  for (std::size_t t = 0; t < counts.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) counts[t] += re.find_all("1 22 333 x").size();
    });
  for (auto& th : threads) th.join();
  // Three runs of digits found 500 times make 1500. Any other sum means that the threads disturbed
  // each other's matching.
  for (std::size_t n : counts) EXPECT_EQ(n, 1500u);
}

}  // namespace
}  // namespace tessel::core
