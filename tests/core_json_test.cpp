// JSON values: the compact and manifest writers, the reader, truthiness and the
// number conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace tessel::core {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(JsonText, CompactAsciiInsertionOrder) {
  struct Case {
    std::string_view name;
    Json in;
    std::string out;
  };
  const Case cases[] = {
      {"example", Json::parse(R"({"a": [1, "é"]})"), R"({"a": [1, "\u00e9"]})"},
      {"insertion order", Json::parse(R"({"z": 1, "a": {"y": null, "b": true}})"),
       R"({"z": 1, "a": {"y": null, "b": true}})"},
      {"empty containers", Json::parse(R"([{}, []])"), "[{}, []]"},
      {"astral as surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"controls", std::string("\0\b\f\x1f\x7f\n\r\t", 8), R"("\u0000\b\f\u001f\u007f\n\r\t")"},
      {"slash kept, quote and backslash escaped", "/\"\\", R"("/\"\\")"},
      {"invalid utf-8", "a\xFF\xE2\x82", R"("a\ufffd\ufffd")"},
      {"floats", Json::array({1e16, 2.0, 1e-5, -0.0, 0.1}), "[1e+16, 2.0, 1e-05, -0.0, 0.1]"},
      {"non-finite floats", Json::array({NaN, INF, -INF}), "[NaN, Infinity, -Infinity]"},
      {"integers", Json::array({0, -7, std::numeric_limits<std::uint64_t>::max()}),
       "[0, -7, 18446744073709551615]"},
      {"escaped keys", Json{{"\xC3\xA9", 1}}, R"({"\u00e9": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(c.in), c.out);
  }
  EXPECT_EQ(json_quote("\xC3\xA9\n"), R"("\u00e9\n")");
}

TEST(ManifestText, FreshManifestExactly) {
  const Json fresh = {{"tessel_export_manifest", "v1"}, {"files", Json::object()}};
  EXPECT_EQ(manifest_text(fresh), "{\n  \"files\": {},\n  \"tessel_export_manifest\": \"v1\"\n}\n");
}

TEST(ManifestText, SortedAtEveryLevelWithTwoSpaceIndent) {
  const Json v = Json::parse(R"({"tessel_export_manifest": "v1", "files": {},
                                 "b": [1, {"y": [], "x": 2.0, "\u00e9": "\ud83d\ude00"}]})");
  std::ifstream golden(TESSEL_TESTDATA "/core/manifest.golden.json", std::ios::binary);
  ASSERT_TRUE(golden) << "missing golden file";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(manifest_text(v), want.str());
  EXPECT_EQ(manifest_text(Json::array()), "[]\n");
  EXPECT_EQ(manifest_text("x"), "\"x\"\n");
}

TEST(ParseJson, WholeTextsAndRepeatedKeys) {
  EXPECT_EQ(parse_json("  {\"a\": [1, 2.5, \"x\"]}\n"), Json::parse(R"({"a": [1, 2.5, "x"]})"));
  // First position, last value.
  const Json repeated = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(json_text(repeated), R"({"a": 3, "b": 2})");
  EXPECT_EQ(parse_json("\"caf\xC3\xA9\"").get<std::string>(), "caf\xC3\xA9");
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
  // Invalid UTF-8 is read with replacement characters.
  EXPECT_EQ(parse_json("\"a\xFF\"").get<std::string>(), "a\xEF\xBF\xBD");
  EXPECT_EQ(parse_json("[[[[1]]]]"), Json::parse("[[[[1]]]]"));
  // A byte-order mark inside a string is an ordinary character.
  EXPECT_EQ(parse_json("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
}

TEST(ParseJson, BadInputRaisesValueError) {
  struct Case {
    std::string_view name;
    std::string in, message;
  };
  const Case cases[] = {
      {"empty text", "", "invalid JSON: empty text"},
      {"blank text", " \n ", "invalid JSON: empty text"},
      {"trailing text", "{} x", "invalid JSON at line 1 column 4"},
      {"two values", "1 2", "invalid JSON at line 1 column 3"},
      {"bad literal", "[tru]", "invalid JSON at line 1 column 5"},
      {"NaN refused", "NaN", "invalid JSON at line 1 column 1"},
      {"Infinity refused", "[Infinity]", "invalid JSON at line 1 column 2"},
      {"unterminated", "{\"a\": 1", "invalid JSON at line 1 column 8"},
      {"second line", "{\n  \"a\" 1}", "invalid JSON at line 2 column 7"},
      {"huge number", "1e999", "invalid JSON: number out of range"},
      {"byte-order mark in front", "\xEF\xBB\xBF{}", "invalid JSON at line 1 column 1"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "invalid JSON at line 1 column 1"},
      {"too deep", std::string(1001, '[') + std::string(1001, ']'),
       "invalid JSON: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.in);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(try_parse_json(c.in), std::nullopt);
  }
  EXPECT_EQ(try_parse_json("[1]"), Json::array({1}));
}

TEST(Truthy, FalseValues) {
  struct Case {
    std::string_view name;
    Json in;
    bool out;
  };
  const Case cases[] = {
      {"null", nullptr, false},
      {"false", false, false},
      {"true", true, true},
      {"zero", 0, false},
      {"zero float", 0.0, false},
      {"negative zero", -0.0, false},
      {"one", 1, true},
      {"fraction", 0.5, true},
      {"nan counts as true", NaN, true},
      {"empty text", "", false},
      {"text", "0", true},
      {"empty list", Json::array(), false},
      {"list", Json::array({0}), true},
      {"empty object", Json::object(), false},
      {"object", Json{{"a", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truthy(c.in), c.out);
  }
}

TEST(ToInt, Conversions) {
  struct Case {
    std::string_view name;
    Json in;
    std::int64_t out;
  };
  const Case cases[] = {
      {"integer", 42, 42},
      {"true", true, 1},
      {"false", false, 0},
      {"fraction truncates", 2.9, 2},
      {"negative fraction toward zero", -2.9, -2},
      {"text", "17", 17},
      {"signed text with whitespace", "  -12 ", -12},
      {"plus sign", "+5", 5},
      {"unicode whitespace",
       "\xE3\x80\x80"
       "7\x1C",
       7},
      {"int64 max text", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"int64 min text", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_int(c.in), c.out);
  }
}

TEST(ToInt, ClampedTakesTheBoundPastTheRange) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view name;
    Json in;
    std::int64_t out;
  };
  const Case cases[] = {
      {"in range", 2.9, 2},
      {"huge float", 1e30, MAX},
      {"hugely negative float", -1e30, MIN},
      {"2^63 as a float", 9223372036854775808.0, MAX},
      {"huge unsigned", std::numeric_limits<std::uint64_t>::max(), MAX},
      {"long text", " 99999999999999999999999 ", MAX},
      {"long negative text", "-99999999999999999999999", MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_int_clamped(c.in), c.out);
  }
  // Values with no whole number still fail, as with to_int.
  EXPECT_THROW(to_int_clamped(INF), ValueError);
  EXPECT_THROW(to_int_clamped(NaN), ValueError);
  EXPECT_THROW(to_int_clamped("1e30"), ValueError);
  EXPECT_THROW(to_int_clamped(nullptr), TypeError);
}

template <class E>
void expect_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error: " << e.what();
  }
}

TEST(ToInt, BadValues) {
  struct Case {
    std::string_view name;
    Json in;
    bool type_error;
    std::string message;
  };
  const Case cases[] = {
      {"word", "abc", false, "invalid integer: 'abc'"},
      {"empty text", "", false, "invalid integer: ''"},
      {"decimal text", "1.5", false, "invalid integer: '1.5'"},
      {"sign only", "-", false, "invalid integer: '-'"},
      {"double sign", "--1", false, "invalid integer: '--1'"},
      {"inner space", "1 2", false, "invalid integer: '1 2'"},
      {"too large text", "9223372036854775808", false,
       "integer out of range: '9223372036854775808'"},
      {"too large unsigned", std::numeric_limits<std::uint64_t>::max(), false,
       "integer out of range: 18446744073709551615"},
      {"too large float", 1e19, false, "integer out of range: 1e+19"},
      {"nan", NaN, false, "cannot convert float NaN to integer"},
      {"inf", INF, false, "cannot convert float infinity to integer"},
      {"null", nullptr, true, "expected a number or a text, got null"},
      {"list", Json::array(), true, "expected a number or a text, got list"},
      {"object", Json::object(), true, "expected a number or a text, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type_error)
      expect_error<TypeError>([&] { to_int(c.in); }, c.message);
    else
      expect_error<ValueError>([&] { to_int(c.in); }, c.message);
  }
}

TEST(ToFloat, Conversions) {
  struct Case {
    std::string_view name;
    Json in;
    double out;
  };
  const Case cases[] = {
      {"float", 2.5, 2.5},
      {"integer", 3, 3.0},
      {"true", true, 1.0},
      {"text", " 1.5 ", 1.5},
      {"exponent", "-1e-3", -0.001},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5.0},
      {"plus", "+2", 2.0},
      {"inf any case", " -InFinity ", -INF},
      {"inf", "inf", INF},
      {"overflow gives inf", "1e999", INF},
      {"underflow gives zero", "1e-999", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_float(c.in), c.out);
  }
  EXPECT_TRUE(std::isnan(to_float("NaN")));
  EXPECT_TRUE(std::isnan(to_float(NaN)));

  for (const std::string bad : {"abc", "", "1e", "0x10", "nan(1)", "--1", "1 2", "e5"}) {
    SCOPED_TRACE(bad);
    expect_error<ValueError>([&] { to_float(bad); }, "invalid number: '" + bad + "'");
  }
  expect_error<TypeError>([] { to_float(nullptr); }, "expected a number or a text, got null");
  expect_error<TypeError>([] { to_float(Json::array()); }, "expected a number or a text, got list");
}

}  // namespace
}  // namespace tessel::core
