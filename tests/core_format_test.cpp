// Values in messages: quoting, list values, literal and text forms, seconds, counts.
#include <gtest/gtest.h>

#include <limits>

#include "core/format.hpp"

namespace tessel::core {
namespace {

// The forms follow Python's repr. Single quotes are the default, and double quotes are used only
// if the text has a single quote and no double one. With both kinds, single quotes stay and the
// inner single quote is escaped.
TEST(Quote, StringLiteralRule) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"single quote only: double quotes", "it's", "\"it's\""},
      {"double quote only", "say \"hi\"", "'say \"hi\"'"},
      {"both quotes: single, escaped", "both ' and \"", "'both \\' and \"'"},
      {"backslash", "back\\slash", "'back\\\\slash'"},
      {"backslash in double quotes", "it's \\", "\"it's \\\\\""},
      {"tab newline return", "\t\n\r", "'\\t\\n\\r'"},
      {"other controls", std::string("\0\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"U+001C", "\x1C", "'\\x1c'"},
      {"latin-1 controls and nbsp", "\xC2\x85\xC2\xA0", "'\\x85\\xa0'"},
      {"line separator and format chars", "\xE2\x80\xA8\xE2\x80\x8B\xEF\xBB\xBF",
       "'\\u2028\\u200b\\ufeff'"},
      {"ideographic space", "\xE3\x80\x80", "'\\u3000'"},
      {"printable non-ascii kept", "\xC3\xA9\xF0\x9F\x98\x80", "'\xC3\xA9\xF0\x9F\x98\x80'"},
      {"astral format char", "\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"private use", "\xEE\x80\x80", "'\\ue000'"},
      {"astral private use", "\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},
      {"unassigned", "\xCD\xB8", "'\\u0378'"},
      {"ascii space is printable", " ", "' '"},
      {"invalid bytes become U+FFFD", "a\xFF", "'a\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

// Each item picks its own quotes by the rule above, so one list may mix both kinds.
TEST(ListValue, BracketsAndQuotedItems) {
  EXPECT_EQ(list_value({"full", "lean"}), "['full', 'lean']");
  EXPECT_EQ(list_value({}), "[]");
  EXPECT_EQ(list_value({"it's"}), "[\"it's\"]");
}

// Expects the fewest digits that read back as the same double, with ".0" added to whole numbers.
// Fixed notation covers 0.0001 up to just below 1e16; outside that range the exponent form has a
// sign and at least two digits.
TEST(FloatRepr, ShortestRoundTrip) {
  struct Case {
    std::string_view name;
    double in;
    std::string out;
  };
  const Case cases[] = {
      {"integral gets .0", 2.0, "2.0"},
      {"half", 0.5, "0.5"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"tenth", 0.1, "0.1"},
      {"third", 1.0 / 3, "0.3333333333333333"},
      {"1e16 in exponent form", 1e16, "1e+16"},
      {"1e15 still fixed", 1e15, "1000000000000000.0"},
      {"largest fixed", 9999999999999998.0, "9999999999999998.0"},
      {"long mantissa exponent", 123456789012345678.0, "1.2345678901234568e+17"},
      {"1e-05 in exponent form", 1e-5, "1e-05"},
      {"0.0001 still fixed", 0.0001, "0.0001"},
      {"three exponent digits", 1.5e300, "1.5e+300"},
      {"negative", -123.456, "-123.456"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"inf", std::numeric_limits<double>::infinity(), "inf"},
      {"-inf", -std::numeric_limits<double>::infinity(), "-inf"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    // Comparing texts also tells -0.0 from 0.0 and lets nan be checked, which comparing doubles
    // could not do.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(float_repr(c.in), c.out);
  }
}

// The two functions differ only for a text at the top level, which text_form leaves bare. Inside a
// list the text keeps its quotes in both forms.
TEST(Literal, EveryKindOfValue) {
  struct Case {
    std::string_view name;
    Json in;
    std::string literal, text;
  };
  // The unsigned case is above the largest signed 64-bit value, so it would come out wrong if it
  // passed through a signed integer. The map case has "z" before "k" and expects that order back,
  // not a sorted one.
  const Case cases[] = {
      {"text", "abc", "'abc'", "abc"},
      {"text with quote", "it's", "\"it's\"", "it's"},
      {"integer", 42, "42", "42"},
      {"negative integer", -1, "-1", "-1"},
      {"unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615",
       "18446744073709551615"},
      {"float", 2.0, "2.0", "2.0"},
      {"float exponent", 1e-5, "1e-05", "1e-05"},
      {"true", true, "True", "True"},
      {"false", false, "False", "False"},
      {"none", nullptr, "None", "None"},
      {"empty list", Json::array(), "[]", "[]"},
      {"list", Json::array({1, "a", nullptr}), "[1, 'a', None]", "[1, 'a', None]"},
      {"empty map", Json::object(), "{}", "{}"},
      {"map keeps order", Json::parse(R"({"z": 1, "k": [true]})"), "{'z': 1, 'k': [True]}",
       "{'z': 1, 'k': [True]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(literal(c.in), c.literal);
    EXPECT_EQ(text_form(c.in), c.text);
  }
}

// Behaves like printf's %g: six significant digits without trailing zeros. Rounding comes before
// the choice of notation, so 999999.4 becomes 999999, while 999999.5 rounds to 1000000, which
// needs seven digits and turns into 1e+06.
TEST(FormatSeconds, GeneralFormatSixDigits) {
  struct Case {
    std::string_view name;
    double in;
    std::string out;
  };
  const Case cases[] = {
      {"whole", 6.0, "6"},
      {"half", 2.5, "2.5"},
      {"six significant digits", 12.3456789, "12.3457"},
      {"small uses exponent", 0.00001, "1e-05"},
      {"0.0001 stays fixed", 0.0001, "0.0001"},
      {"million uses exponent", 1000000, "1e+06"},
      {"just below a million", 999999.4, "999999"},
      {"rounds up into exponent", 999999.5, "1e+06"},
      {"zero", 0.0, "0"},
      {"negative", -3.5, "-3.5"},
      {"large", 123456789, "1.23457e+08"},
      {"inf", std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_seconds(c.in), c.out);
  }
}

// Groups are counted from the right and the sign is not a digit, so 100000 gets no comma in front.
TEST(Thousands, CommaEveryThreeDigits) {
  struct Case {
    std::string_view name;
    std::int64_t in;
    std::string out;
  };
  // The smallest value has no positive counterpart in 64 bits, so its digits cannot be had by
  // simply negating it.
  const Case cases[] = {
      {"zero", 0, "0"},
      {"three digits", 999, "999"},
      {"four digits", 4000, "4,000"},
      {"seven digits negative", -1234567, "-1,234,567"},
      {"six digits", 100000, "100,000"},
      {"min", std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thousands(c.in), c.out);
  }
}

// Well-known digests of the empty text and "abc", expected as 64 lower-case hex digits.
TEST(Sha256, HexDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tessel::core
