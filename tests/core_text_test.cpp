// Text semantics: UTF-8 replacement, whitespace, lines, code-point cuts, lower-casing
// and substring search.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tessel::core {
namespace {

// Holds the text helpers to exact outputs, mostly through tables of input and result. Helpers that
// read characters turn ill-formed UTF-8 into U+FFFD, while split_on passes raw bytes through and
// find works in byte offsets. Several tests check one helper against another, such as the
// whole-text blank check against BlankScan fed in pieces. FFFD is the replacement character's
// three bytes, used wherever an expected text contains it.
const std::string FFFD = "\xEF\xBF\xBD";

// A text and the pieces a splitter makes of it.
struct SplitCase {
  std::string_view name;
  std::string in;
  std::vector<std::string> out;
};

TEST(Utf8, DecodingReplacesEveryIllFormedSequence) {
  struct Case {
    std::string_view name;
    std::string in;
    std::u32string out;
  };
  // One U+FFFD stands for the longest start of a valid sequence: E2 82 could still have become a
  // character, so the two bytes give one. E0 cannot be followed by 80, so E0 80 AF gives three,
  // one for each byte. Surrogates and values above U+10FFFF break up in the same way.
  const Case cases[] = {
      {"ascii", "ab", U"ab"},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00e9\u20ac\U0001F600"},
      {"lone continuation",
       "a\x80"
       "b",
       U"a\uFFFDb"},
      {"truncated three-byte at end", "a\xE2\x82", U"a\uFFFD"},
      {"truncated then ascii",
       "\xE2\x82"
       "b",
       U"\uFFFDb"},
      {"overlong two-byte", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead bytes", "\xF8\xFF", U"\uFFFD\uFFFD"},
      {"replacement char itself", FFFD, U"\uFFFD"},
      {"nul kept", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_u32(c.in), c.out);
    EXPECT_EQ(sanitize_utf8(c.in), to_utf8(c.out));
    // Validity means that decoding and encoding give the same bytes back. Looking for U+FFFD in
    // the result would be wrong, since a text may properly contain that character, as one row
    // does.
    EXPECT_EQ(valid_utf8(c.in), to_utf8(c.out) == c.in);
    // The length is counted after replacement: "a" with a truncated three-byte sequence has three
    // bytes but a length of 2.
    EXPECT_EQ(cp_len(c.in), c.out.size());
  }
}

TEST(Utf8, EncodingReplacesSurrogatesAndOutOfRange) {
  EXPECT_EQ(to_utf8(U'\U0001F600'), "\xF0\x9F\x98\x80");
  // The casts are needed because C++ does not accept a surrogate or a value above U+10FFFF as a
  // character literal.
  EXPECT_EQ(to_utf8(static_cast<char32_t>(0xD800)), FFFD);
  EXPECT_EQ(to_utf8(static_cast<char32_t>(0x110000)), FFFD);
  EXPECT_EQ(to_utf8(std::u32string_view(U"a\u00e9")), "a\xC3\xA9");
}

TEST(Whitespace, ExactlyTheSet) {
  const char32_t set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                          0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                          0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::u32string all(std::begin(set), std::end(set));
  std::size_t count = 0;
  // The sweep covers the whole Basic Multilingual Plane and a little beyond, so an unexpected
  // whitespace character there is found as well as a missing one.
  for (char32_t c = 0; c < 0x11000; ++c) {
    if (!is_space(c)) continue;
    ++count;
    EXPECT_NE(all.find(c), std::u32string::npos) << std::hex << static_cast<unsigned>(c);
  }
  // The loop has shown that each hit is in the list. As the list has no duplicates, an equal count
  // of 29 proves that nothing in it was missed.
  EXPECT_EQ(count, all.size());
  // Neighbours that are not whitespace.
  for (char32_t c : {0x08u, 0x1Bu, 0x21u, 0x84u, 0x180Eu, 0x200Bu, 0xFEFFu, 0xFFFDu})
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);

  const std::string text = to_utf8(all);
  EXPECT_EQ(strip(text + "x" + text), "x");
  EXPECT_TRUE(is_blank(text));
  // A run of 29 different separators counts as one break, and the run at the start gives no empty
  // piece.
  EXPECT_EQ(split_ws(text + "a" + text + "b"), (std::vector<std::string>{"a", "b"}));
}

TEST(Strip, BothEndsAndEitherEnd) {
  struct Case {
    std::string_view name;
    std::string in, both, left, right;
  };
  // left is the result of lstrip, so it keeps the blanks at the end; right is the result of
  // rstrip. Ill-formed bytes are replaced even where nothing is stripped, so the output is valid
  // UTF-8 in these rows.
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"only spaces", " \t\n", "", "", ""},
      {"plain", "a b", "a b", "a b", "a b"},
      {"ascii blanks", "  a b \n", "a b", "a b \n", "  a b"},
      {"U+001C and U+3000",
       "\x1C"
       "a\xE3\x80\x80",
       "a", "a\xE3\x80\x80",
       "\x1C"
       "a"},
      {"nbsp",
       "\xC2\xA0"
       "x\xC2\xA0",
       "x", "x\xC2\xA0",
       "\xC2\xA0"
       "x"},
      {"zero width space is kept",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},
      {"invalid bytes replaced",
       " \xFF"
       "a\xE2\x82 ",
       FFFD + "a" + FFFD, FFFD + "a" + FFFD + " ", " " + FFFD + "a" + FFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip(c.in), c.both);
    EXPECT_EQ(lstrip(c.in), c.left);
    EXPECT_EQ(rstrip(c.in), c.right);
    // Blank means that stripping leaves nothing, so an empty text is blank too.
    EXPECT_EQ(is_blank(c.in), c.both.empty());
  }
}

TEST(BlankScan, SameAsIsBlankWhereverTheTextIsCut) {
  const std::string cases[] = {
      "",
      " \t\n\r\f\v",
      "\xC2\xA0\xC2\x85\xE3\x80\x80\xE2\x80\xA9",  // characters of two and three bytes
      "  x ",
      "\xE2\x80\x8B",  // zero width space: not blank
      " \xE3\x80",     // ends inside a character
      "\xE3\x80 ",     // an ill-formed sequence
      "\xEF\xBF\xBD",  // U+FFFD itself
      "\xE3\x80\x80\xF0\x9F\x98\x80",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Both cuts run over every byte position, including equal ones and the ends, so some pieces
    // are empty and some split a character. The scan has to carry the bytes of an unfinished
    // character over to the next feed: E3 80 80 cut after E3 must still count as one blank.
    for (std::size_t a = 0; a <= text.size(); ++a) {
      for (std::size_t b = a; b <= text.size(); ++b) {
        BlankScan scan;
        scan.feed(std::string_view(text).substr(0, a));
        scan.feed(std::string_view(text).substr(a, b - a));
        scan.feed(std::string_view(text).substr(b));
        // A text that ends inside a character must not be reported as blank, so the bytes still
        // held back count when the answer is asked for.
        EXPECT_EQ(scan.blank(), is_blank(text)) << "cut at " << a << " and " << b;
      }
    }
  }
  // The loop only compares two implementations with each other. These fixed answers anchor them,
  // so that both cannot be wrong in the same way here.
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" \xE3\x80"));
}

TEST(Strip, GivenCharacters) {
  struct Case {
    std::string_view name;
    std::string in, chars, both, left, right;
  };
  // The second argument is a set of characters, not a prefix: "-._" strips "-." and "._" in any
  // order and stops at the first character outside the set, so the inner hyphen stays. An empty
  // set strips nothing, whereas leaving the argument out strips whitespace.
  const Case cases[] = {
      {"slashes", "//a/b/", "/", "a/b", "a/b/", "//a/b"},
      {"line feeds only", "\n\nx\n", "\n", "x", "x\n", "\n\nx"},
      {"any of several", "-.a-b._", "-._", "a-b", "a-b._", "-.a-b"},
      {"nothing left", "///", "/", "", "", ""},
      {"empty text", "", "/", "", "", ""},
      {"empty set keeps all", " a ", "", " a ", " a ", " a "},
      {"whitespace outside the set stays", " a\n", "\n", " a", " a\n", " a"},
      {"whole code points",
       "\xC3\xA9"
       "a\xC3\xA9",
       "\xC3\xA9", "a", "a\xC3\xA9",
       "\xC3\xA9"
       "a"},
      // è and é share their first byte: a byte-wise strip would cut è in half.
      {"shared lead byte is no match",
       "\xC3\xA8"
       "a",
       "\xC3\xA9",
       "\xC3\xA8"
       "a",
       "\xC3\xA8"
       "a",
       "\xC3\xA8"
       "a"},
      {"invalid bytes replaced",
       "/\xFF"
       "a/",
       "/", FFFD + "a", FFFD + "a/", "/" + FFFD + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip(c.in, c.chars), c.both);
    EXPECT_EQ(lstrip(c.in, c.chars), c.left);
    EXPECT_EQ(rstrip(c.in, c.chars), c.right);
  }
}

TEST(SplitWs, RunsOfWhitespace) {
  // U+001F separates words here although it does not end a line in split_lines. An invalid byte is
  // not whitespace and forms a word of its own.
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"blank", " \n ", {}},
      {"example", " a  b\n", {"a", "b"}},
      {"unicode separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\x83\xE2\x80\x83"
       "c",
       {"a", "b", "c"}},
      {"U+001F separates",
       "a\x1F"
       "b",
       {"a", "b"}},
      {"invalid byte is a character", "a \xFF b", {"a", FFFD, "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_ws(c.in), c.out);
  }
}

TEST(SplitOn, PiecesBetweenSeparators) {
  struct Case {
    std::string_view name;
    std::string in, sep;
    std::vector<std::string> out;
  };
  // There is one more piece than there are separators, so three of them in "a\n\n\n\nb\n\n" give
  // four pieces and an empty text gives one empty piece. Three line feeds hold a single separator,
  // taken from the left, and the third stays with "b". An empty separator returns the whole text.
  const Case cases[] = {
      {"paragraphs", "a\n\nb", "\n\n", {"a", "b"}},
      {"empty text", "", "\n\n", {""}},
      {"empty pieces kept", "a\n\n\n\nb\n\n", "\n\n", {"a", "", "b", ""}},
      {"left to right without overlap", "a\n\n\nb", "\n\n", {"a", "\nb"}},
      {"no separator", "abc", ",", {"abc"}},
      {"only the separator", ",", ",", {"", ""}},
      {"empty separator", "abc", "", {"abc"}},
      {"bytes kept", "\xFF,b", ",", {"\xFF", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_on(c.in, c.sep), c.out);
  }
}

TEST(SplitLines, ExactlyTheListedBoundaries) {
  // A break ends a line and does not start another, so "\n" is one empty line and an empty text
  // has none. Only CR followed by LF is joined into one break; in the opposite order the two
  // enclose an empty line.
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"no break", "a", {"a"}},
      {"LF", "a\nb", {"a", "b"}},
      {"VT", "a\vb", {"a", "b"}},
      {"FF", "a\fb", {"a", "b"}},
      {"CR", "a\rb", {"a", "b"}},
      {"CR LF is one break", "a\r\nb", {"a", "b"}},
      {"LF CR is two", "a\n\rb", {"a", "", "b"}},
      {"U+001C",
       "a\x1C"
       "b",
       {"a", "b"}},
      {"U+001D",
       "a\x1D"
       "b",
       {"a", "b"}},
      {"U+001E",
       "a\x1E"
       "b",
       {"a", "b"}},
      {"U+0085",
       "a\xC2\x85"
       "b",
       {"a", "b"}},
      {"U+2028",
       "a\xE2\x80\xA8"
       "b",
       {"a", "b"}},
      {"U+2029",
       "a\xE2\x80\xA9"
       "b",
       {"a", "b"}},
      {"U+001F is no break",
       "a\x1F"
       "b",
       {"a\x1F"
        "b"}},
      {"tab is no break", "a\tb", {"a\tb"}},
      {"final break adds no line", "a\r\nb\n", {"a", "b"}},
      {"final CR", "a\r", {"a"}},
      {"empty line inside", "a\n\nb", {"a", "", "b"}},
      {"only a break", "\n", {""}},
      {"two breaks", "\n\n", {"", ""}},
      {"invalid bytes", "\xFF\n\xE2\x82", {FFFD, FFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.in), c.out);
  }
}

TEST(CodePoints, LengthsSlicesAndOffsets) {
  // The characters take 1, 2, 4 and 1 bytes and so start at bytes 0, 1, 3 and 7. The emoji needs
  // two UTF-16 units, which makes 5 units for 4 code points. The literal is split to keep "b" out
  // of the hex escape.
  const std::string s =
      "a\xC3\xA9\xF0\x9F\x98\x80"
      "b";  // a é 😀 b
  EXPECT_EQ(cp_len(s), 4u);
  EXPECT_EQ(utf16_len(s), 5u);
  EXPECT_EQ(cp_slice(s, 1, 3), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_slice(s, 2, 100),
            "\xF0\x9F\x98\x80"
            "b");
  // A range that is reversed or starts past the end gives an empty text, and an end past the last
  // character is cut back.
  EXPECT_EQ(cp_slice(s, 3, 1), "");
  EXPECT_EQ(cp_slice(s, 9, 12), "");
  EXPECT_EQ(cp_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cp_prefix(s, 0), "");
  EXPECT_EQ(cp_to_byte(s, 0), 0u);
  EXPECT_EQ(cp_to_byte(s, 2), 3u);
  EXPECT_EQ(cp_to_byte(s, 3), 7u);
  EXPECT_EQ(cp_to_byte(s, 10), s.size());
  EXPECT_EQ(byte_to_cp(s, 3), 2u);
  EXPECT_EQ(byte_to_cp(s, 7), 3u);
  // An offset past the end gives the number of code points, just as cp_to_byte gives the number of
  // bytes.
  EXPECT_EQ(byte_to_cp(s, 100), 4u);

  const std::string bad =
      "\xE2\x82"
      "a\xFF";
  EXPECT_EQ(cp_len(bad), 3u);
  EXPECT_EQ(utf16_len(bad), 3u);
  EXPECT_EQ(cp_slice(bad, 0, 2), FFFD + "a");
  // Byte offsets refer to the text as passed in: "a" is at byte 2, after E2 82. In the sanitized
  // text it would be at 3, because U+FFFD takes three bytes.
  EXPECT_EQ(cp_to_byte(bad, 1), 2u);
}

TEST(Utf16Len, CountsCodeUnits) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t units;
  };
  // Code points from U+10000 on take two units, those below take one. The encoded surrogate
  // between letters gives 1 + 3 + 1 = 5, as its bytes are replaced one by one.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"astral emoji", "\U0001F600", 2},
      {"flag of two regional indicators", "\U0001F1E9\U0001F1EA", 4},
      {"precomposed e acute", "\u00E9", 1},
      {"e with combining accent", "e\u0301", 2},
      {"last code point of the BMP", "\uFFFF", 1},
      {"first astral code point", "\U00010000", 2},
      // Ill-formed UTF-8: each of the three bytes is one U+FFFD.
      {"encoded surrogate", "\xED\xA0\x80", 3},
      {"encoded surrogate between letters",
       "a\xED\xBF\xBF"
       "b",
       5},
      {"zero-width space", "\u200B", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_len(c.text), c.units);
  }
}

TEST(Lower, FullCaseMapping) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  const Case cases[] = {
      {"ascii", "Hello WORLD 42", "hello world 42"},
      {"latin", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"dotted capital I gives two code points", "\xC4\xB0", "i\xCC\x87"},
      {"greek final sigma", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},
      {"astral", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428
      {"invalid bytes",
       "A\xFF"
       "B",
       "a" + FFFD + "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower(c.in), c.out);
  }
  EXPECT_EQ(cp_len(lower("\xC4\xB0")), 2u);
}

TEST(Strings, JoinReplaceAndAffixes) {
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(join({}, ", "), "");
  // Text that was put in is not searched again; otherwise a replacement containing the needle
  // would never come to an end.
  EXPECT_EQ(replace_all("a-b-c", "-", "--"), "a--b--c");
  // Matches are taken from the left without overlap, so the third "a" is left over. The empty
  // needle below changes nothing.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("-a-", "-", "+"), "+a+");
  EXPECT_TRUE(starts_with("tessel_x", "tessel_"));
  EXPECT_FALSE(ends_with("x", "xx"));
}

TEST(Find, FirstOccurrenceFromAnOffset) {
  constexpr std::size_t NONE = std::string_view::npos;
  struct Case {
    std::string_view name, s, needle;
    std::size_t from, at;
  };
  const Case cases[] = {
      {"at the start", "abcabc", "abc", 0, 0},
      {"from skips the first", "abcabc", "abc", 1, 3},
      {"from on a hit", "abcabc", "abc", 3, 3},
      {"absent", "abc", "x", 0, NONE},
      {"needle longer than the rest", "abcab", "abc", 3, NONE},
      {"empty needle at from", "ab", "", 1, 1},
      {"empty needle at the end", "ab", "", 2, 2},
      {"empty needle past the end", "ab", "", 3, NONE},
      {"from past the end", "ab", "a", 5, NONE},
      {"empty text", "", "a", 0, NONE},
      {"empty text and needle", "", "", 0, 0},
      {"bytes after a NUL", std::string_view("a\0b\0b", 5), std::string_view("\0b", 2), 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The qualified name keeps argument-dependent lookup from also considering std::find, whose
    // template accepts two arguments of one type and a value.
    EXPECT_EQ(core::find(c.s, c.needle, c.from), c.at);
    // The standard search serves as a second reference, including for an empty needle, which is
    // found at any offset up to the end but not past it.
    EXPECT_EQ(core::find(c.s, c.needle, c.from), c.s.find(c.needle, c.from));
  }
  // More than a million near misses come before the only "b", so a search that works in larger
  // steps has to handle a match at the very end of the text.
  std::string big(1 << 20, 'a');
  big += "ab";
  EXPECT_EQ(core::find(big, "ab"), big.size() - 2);
  EXPECT_EQ(core::find(big, "ab", big.size() - 1), NONE);
}

TEST(Count, NonOverlappingOccurrences) {
  struct Case {
    std::string_view name, s, needle;
    std::size_t n;
  };
  // An empty needle counts as 0, although find reports a hit for it, so the two must not be taken
  // as interchangeable.
  const Case cases[] = {
      {"none", "abc", "x", 0},
      {"separated", "a-b-c", "-", 2},
      {"without overlap", "aaaa", "aa", 2},
      {"odd run", "aaa", "aa", 1},
      {"whole text", "abc", "abc", 1},
      {"empty text", "", "a", 0},
      {"empty needle", "abc", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count(c.s, c.needle), c.n);
  }
}

// The sample holds both U+FFFF and an emoji because UTF-16 order would put the emoji first: its
// surrogates are smaller than FFFF. Comparing bytes of UTF-8 gives code-point order.
TEST(Sorted, CodePointOrderAndStable) {
  // Byte order is code-point order: "Z" < "a" < "é" < "😀"; U+FFFF < U+10000.
  EXPECT_EQ(sorted({"\xF0\x9F\x98\x80", "\xC3\xA9", "a", "Z", "\xEF\xBF\xBF"}),
            (std::vector<std::string>{"Z", "a", "\xC3\xA9", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80"}));
  EXPECT_EQ(sorted({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessel::core
