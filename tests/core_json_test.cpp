// JSON values: the compact and manifest writers, the reader, truthiness and the
// number conversions.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace tessel::core {
namespace {

const double INF = std::numeric_limits<double>::infinity();

// The escaped writer, whole and in pieces, and its count: the text between the
// quotes of json_quote(json_text(v)), which is `text`.
void expect_escaped(const Json& v, const std::string& text) {
  // The text is itself JSON, so quoting it once more gives what the escaped writer must produce,
  // and cutting the first and last character removes the outer quotes. For the value "a" the text
  // has 3 characters and the escaped form 5, as each quote gains a backslash.
  const std::string quoted = json_quote(text);
  const std::string want = quoted.substr(1, quoted.size() - 2);
  EXPECT_EQ(escaped_json_text_size(v), want.size());
  // SIZE_MAX is beyond the length of any text here, while 1 and 7 make the writer hand over its
  // output in between, at places that fall differently in the text.
  for (const std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    // The output starts with some content to show that the writer appends. That content may leave
    // with the first spill, so the check below joins the spilled text and the rest before it
    // compares.
    std::string spilled, out = "head";
    // The sink has to empty the string itself after taking its content. Returning true asks the
    // writer to go on.
    EXPECT_TRUE(append_escaped_json_text(out, v, piece, [&](std::string& o) {
      spilled += o;
      o.clear();
      return true;
    }));
    EXPECT_EQ(spilled + out, "head" + want) << "pieces of " << piece;
  }
}
// NaN compares unequal to itself, so the tests look at its text, its truthiness or std::isnan
// instead of using EXPECT_EQ on the number.
const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(JsonText, CompactAsciiInsertionOrder) {
  struct Case {
    std::string_view name;
    Json in;
    std::string out;
  };
  // The controls case gives its length of 8 because the text starts with a NUL, which would
  // otherwise end it at once. In the invalid UTF-8 case \xFF is one bad sequence and the cut-off
  // \xE2\x82 another, so three bytes become two replacement characters.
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
    expect_escaped(c.in, c.out);
  }
  // json_quote takes the raw text, without a Json value around it, and must escape it in the same
  // way.
  EXPECT_EQ(json_quote("\xC3\xA9\n"), R"("\u00e9\n")");
}

// The sink agrees to the first spill and refuses the second, after which the writer must return
// false and not call it again. By then 13 characters have come out in two spills, up to the
// closing quote of "b", so the piece size of 1 is a threshold for spilling and not the length of a
// piece.
TEST(JsonText, EscapedWriterStopsWhenTheSpillSaysSo) {
  const Json v = Json::array({"a", "b", "c", "d"});
  int spills = 0;
  std::string spilled, out;
  EXPECT_FALSE(append_escaped_json_text(out, v, 1, [&](std::string& o) {
    spilled += o;
    o.clear();
    // The first call compares 1 < 2 and goes on, the second 2 < 2 and stops.
    return ++spills < 2;
  }));
  EXPECT_EQ(spills, 2);
  EXPECT_EQ(spilled + out, R"([\"a\", \"b\")");
}

// Moves one character through a text of otherwise plain letters. A writer that scans several bytes
// at a time could miss it at some offsets only, so each position is tried. Space and tilde are the
// two ends of the printable ASCII range and must stay as they are, while the characters just
// outside it are escaped.
TEST(JsonText, EscapesFoundAtEveryOffsetOfALongText) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  const Case cases[] = {
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"control", "\x1f", "\\u001f"},
      {"delete", "\x7f", "\\u007f"},
      {"non-ascii", "\xC3\xA9", "\\u00e9"},
      {"space stays", " ", " "},
      {"tilde stays", "~", "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= 20; ++at) {
      SCOPED_TRACE(at);
      // The padding adds up to 20 letters at each offset, so only the position changes and not the
      // length.
      const std::string pad_left(at, 'a'), pad_right(20 - at, 'b');
      const std::string out = '"' + pad_left + c.out + pad_right + '"';
      EXPECT_EQ(json_text(pad_left + c.in + pad_right), out);
      expect_escaped(pad_left + c.in + pad_right, out);
    }
  }
}

TEST(ManifestText, FreshManifestExactly) {
  // The version key is put in first and yet comes out second, which shows that the writer sorts
  // the keys and does not use insertion order.
  const Json fresh = {{"tessel_export_manifest", "v1"}, {"files", Json::object()}};
  EXPECT_EQ(manifest_text(fresh), "{\n  \"files\": {},\n  \"tessel_export_manifest\": \"v1\"\n}\n");
}

TEST(ManifestText, SortedAtEveryLevelWithTwoSpaceIndent) {
  const Json v = Json::parse(R"({"tessel_export_manifest": "v1", "files": {},
                                 "b": [1, {"y": [], "x": 2.0, "\u00e9": "\ud83d\ude00"}]})");
  // Opened as binary so that the comparison is byte for byte, line ends included.
  std::ifstream golden(TESSEL_TESTDATA "/core/manifest.golden.json", std::ios::binary);
  // Stops here because a file that did not open would leave the expected text empty and the
  // failure below would mislead.
  ASSERT_TRUE(golden) << "missing golden file";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(manifest_text(v), want.str());
  // Empty containers stay on one line, and a top-level list or text gets the closing line feed
  // just as an object does.
  EXPECT_EQ(manifest_text(Json::array()), "[]\n");
  EXPECT_EQ(manifest_text("x"), "\"x\"\n");
}

TEST(ParseJson, WholeTextsAndRepeatedKeys) {
  EXPECT_EQ(parse_json("  {\"a\": [1, 2.5, \"x\"]}\n"), Json::parse(R"({"a": [1, 2.5, "x"]})"));
  // First position, last value.
  const Json repeated = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(json_text(repeated), R"({"a": 3, "b": 2})");
  EXPECT_EQ(parse_json("\"caf\xC3\xA9\"").get<std::string>(), "caf\xC3\xA9");
  // The two escapes are the halves of one surrogate pair and have to be joined into a single
  // four-byte character, not two three-byte ones.
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
  // Invalid UTF-8 is read with replacement characters.
  EXPECT_EQ(parse_json("\"a\xFF\"").get<std::string>(), "a\xEF\xBF\xBD");
  EXPECT_EQ(parse_json("[[[[1]]]]"), Json::parse("[[[[1]]]]"));
  // A byte-order mark inside a string is an ordinary character.
  EXPECT_EQ(parse_json("\"\xEF\xBB\xBF\"").get<std::string>(), "\xEF\xBB\xBF");
  EXPECT_EQ(parse_json(R"("\"\\\/\b\f\n\r\t\u00e9\uFFFD")").get<std::string>(),
            "\"\\/\b\f\n\r\t\xC3\xA9\xEF\xBF\xBD");
  // A depth of 1000 is the deepest accepted; the table of bad inputs has 1001. The size is 1
  // because the outermost list holds just the next one.
  EXPECT_EQ(parse_json(std::string(1000, '[') + std::string(1000, ']')).size(), 1u);
}

TEST(ParseJson, NumbersAtTheEdges) {
  struct Case {
    std::string_view name;
    std::string in;
    Json out;
    std::string text;
  };
  // The cases sit on both sides of the 64-bit limits: 18446744073709551615 is 2^64 - 1 and stays
  // an integer, and one more turns into a double. A bare -0 is an integer and loses its sign,
  // while -0.0 is a float and keeps it.
  const Case cases[] = {
      {"too large to be finite", "1e400", INF, "Infinity"},
      {"negative too large to be finite", "-1e400", -INF, "-Infinity"},
      {"inside a list", "[1E400, 0]", Json::array({INF, 0}), "[Infinity, 0]"},
      {"too small to be told from zero", "1e-400", 0.0, "0.0"},
      {"largest unsigned", "18446744073709551615", std::numeric_limits<std::uint64_t>::max(),
       "18446744073709551615"},
      {"past 64 bits reads as a float", "18446744073709551616", 18446744073709551616.0,
       "1.8446744073709552e+19"},
      {"smallest integer", "-9223372036854775808", std::numeric_limits<std::int64_t>::min(),
       "-9223372036854775808"},
      {"below 64 bits reads as a float", "-9223372036854775809", -9223372036854775808.0,
       "-9.223372036854776e+18"},
      {"negative zero integer", "-0", 0, "0"},
      {"negative zero float", "-0.0", -0.0, "-0.0"},
      {"fraction and exponent", "-12.5e-1", -1.25, "-1.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json v = parse_json(c.in);
    EXPECT_EQ(v, c.out);
    // The text is checked as well because 0.0 and -0.0 compare equal as numbers and differ only
    // when written.
    EXPECT_EQ(json_text(v), c.text);
  }
  // The spelling decides the kind of number: a point makes it a float even when the value is
  // whole.
  EXPECT_TRUE(parse_json("7").is_number_integer());
  EXPECT_TRUE(parse_json("7.0").is_number_float());
}

// "k0": 0, "k1": 1, ... as one object's text.
std::string object_text(int keys, int first = 0) {
  std::string out = "{";
  for (int i = first; i < first + keys; ++i) {
    // Compares with first and not with 0, so an object that starts at a higher key gets no comma
    // in front either.
    if (i > first) out += ", ";
    out += "\"k" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return out + "}";
}

// CPU seconds of the fastest of five parses of text.
double parse_seconds(const std::string& text) {
  // Counts the CPU time of this thread alone, so time spent waiting while other work has the
  // processor does not enter the ratio.
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double best = 1e9;
  // Disturbances only add time, so the smallest of the runs is the closest to the real cost.
  for (int run = 0; run < 5; ++run) {
    const double start = now();
    const Json v = parse_json(text);
    // The clock is read before v goes out of scope, so freeing the parsed value is not part of the
    // measurement.
    best = std::min(best, now() - start);
  }
  return best;
}

TEST(ParseJson, ManyKeysCostLinearTime) {
  const std::string small = object_text(10000), large = object_text(100000);
  // Only the ratio of the two times is judged, which keeps the test independent of how fast the
  // machine is.
  const double t_small = parse_seconds(small), t_large = parse_seconds(large);
  // Ten times the keys: about 10 times the time when linear (somewhat more as the
  // larger object leaves the caches), 100 times when quadratic.
  EXPECT_LT(t_large / t_small, 50.0) << t_small << " s, then " << t_large << " s";

  const Json v = parse_json(large);
  // The large object must also be right and not just quick: the count, both ends of the order, a
  // lookup in the middle, and a miss for k100000, the first name past the end.
  ASSERT_EQ(v.size(), 100000u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(std::prev(v.end()).key(), "k99999");
  EXPECT_EQ(v.at("k54321"), 54321);
  EXPECT_EQ(v.count("k100000"), 0u);
}

TEST(ParseJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  // Past a few keys lookups go through the hash index.
  const std::string open = object_text(20).substr(0, object_text(20).size() - 1);
  // open holds k0 to k19 without the closing brace, so members can be added behind it. The input
  // repeats k3 after k19 and then adds k20, which shows that a new key still lands in the right
  // place after a repeat.
  std::string want = open + R"(, "k20": 20})";
  // The 7 characters replaced are exactly "k3": 3 with its quotes. The search cannot hit k13,
  // since the opening quote stands directly before the k.
  want.replace(want.find(R"("k3": 3)"), 7, R"("k3": "last")");
  const Case cases[] = {
      {"few keys", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {"many keys", open + R"(, "k3": "last", "k20": 20})", want},
      {"container replaced", R"({"a": {"x": 1}, "b": 0, "a": [2]})", R"({"a": [2], "b": 0})"},
      {"nested", R"({"o": {"a": 1, "a": 2}})", R"({"o": {"a": 2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(parse_json(c.in)), c.out);
  }
}

// Keys of an object in order, joined by spaces.
std::string keys(const Json& v) {
  std::string out;
  for (auto it = v.begin(); it != v.end(); ++it) out += (out.empty() ? "" : " ") + it.key();
  return out;
}

TEST(JsonObject, EraseKeepsTheOrderOfTheRest) {
  struct Case {
    std::string_view name;
    int size;  // k0 .. k<size-1>
    std::function<void(Json&)> change;
    std::string keys;
  };
  // Objects of 3 to 5 keys and of 12 keys are both used because lookups work differently past a
  // few keys. Erasing has to keep the order and the lookups right in either form, and also when a
  // large object shrinks to a small one.
  const Case cases[] = {
      {"erase a key", 4, [](Json& v) { v.erase("k1"); }, "k0 k2 k3"},
      {"erase a missing key", 3, [](Json& v) { EXPECT_EQ(v.erase("k9"), 0u); }, "k0 k1 k2"},
      {"erase the first by iterator", 3, [](Json& v) { v.erase(v.begin()); }, "k1 k2"},
      {"erase a range", 5, [](Json& v) { v.erase(std::next(v.begin()), std::prev(v.end())); },
       "k0 k4"},
      {"erase then add", 3,
       [](Json& v) {
         v.erase("k0");
         // An erased key has lost its place, so adding it again puts it at the end.
         v["k0"] = 0;
       },
       "k1 k2 k0"},
      {"hashed: erase a key", 12, [](Json& v) { v.erase("k3"); },
       "k0 k1 k2 k4 k5 k6 k7 k8 k9 k10 k11"},
      {"hashed: shrink to a few, then add", 12,
       [](Json& v) {
         // Keeps k0 and k1 and drops the other ten, k5 among them. A leftover index entry for k5
         // would then point to a member that is gone; it must be added as a new one behind k1.
         v.erase(std::next(v.begin(), 2), v.end());
         v["k5"] = "again";
       },
       "k0 k1 k5"},
      {"hashed: update keeps places", 12,
       [](Json& v) {
         // k11 and k0 are overwritten where they stand, whatever their order in the update, and
         // only the unknown key is added at the end.
         v.update(Json{{"k11", "x"}, {"k0", "y"}, {"new", 1}});
       },
       "k0 k1 k2 k3 k4 k5 k6 k7 k8 k9 k10 k11 new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = parse_json(object_text(c.size));
    c.change(v);
    EXPECT_EQ(keys(v), c.keys);
    // Every key left is found where it stands.
    for (auto it = v.begin(); it != v.end(); ++it) EXPECT_EQ(&v.at(it.key()), &it.value());
  }
}

TEST(JsonObject, MembersMoveWhenTheObjectGrows) {
  Json v = Json::object();
  v["first"] = std::string(100, 'x');
  // Remembers the address of the string itself, which stays the same when the member around it is
  // moved to larger storage.
  const std::string* text = v["first"].get_ptr<const std::string*>();
  // A thousand more members force the storage to grow several times after the address was taken.
  for (int i = 0; i < 1000; ++i) v["k" + std::to_string(i)] = i;
  // A copied member would hold a new string.
  EXPECT_EQ(v["first"].get_ptr<const std::string*>(), text);

  // A copy must share nothing with its source: changing the copy leaves v as it was, and putting
  // the old value back makes the two equal again.
  Json copy = v;
  copy["first"] = 1;
  EXPECT_EQ(v["first"].get_ref<const std::string&>(), std::string(100, 'x'));
  EXPECT_EQ(copy.at("k999"), 999);
  EXPECT_NE(copy, v);
  copy["first"] = std::string(100, 'x');
  EXPECT_EQ(copy, v);
}

// The pieces of a text cut at the given offsets, handed out one by one. Each
// piece has a buffer of its own, overwritten and freed when the next is asked
// for, so a reader that keeps a view too long reads garbage (or ASan says so).
class CutText {
 public:
  // The end of the text is added as the last cut, so the remainder after the given cuts is handed
  // out too. For "[1]" cut at 1 the pieces are "[" and "1]", then an empty one. The text is held
  // as a view and has to outlive this object.
  CutText(std::string_view text, std::vector<std::size_t> cuts) : text_(text), cuts_(cuts) {
    cuts_.push_back(text.size());
  }
  std::string_view operator()() {
    // Overwriting comes before freeing, so a view kept from the last call is likely to show up as
    // # characters even in a build without ASan.
    if (held_) std::fill(held_->begin(), held_->end(), '#');
    held_.reset();
    while (next_ < cuts_.size() && cuts_[next_] <= at_) ++next_;
    // The loop above skips cuts at or before the current position, such as 0 or the end given
    // twice. They would yield an empty piece, and an empty piece is the sign that the text is
    // over.
    if (next_ == cuts_.size()) return {};
    held_ = std::make_unique<std::string>(text_.substr(at_, cuts_[next_] - at_));
    at_ = cuts_[next_];
    return *held_;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> cuts_;
  // at_ is the number of bytes already handed out and next_ the index of the cut that ends the
  // next piece. Both only move forward, so one object serves a single read.
  std::size_t next_ = 0, at_ = 0;
  // Each piece is a fresh allocation, which is what lets ASan notice a read through an old view.
  std::unique_ptr<std::string> held_;
};

Json parse_cut(std::string_view text, std::vector<std::size_t> cuts) {
  CutText pieces(text, std::move(cuts));
  // The lambda refers to pieces because a CutText cannot be copied: it owns its buffer through a
  // unique_ptr.
  return parse_json_pieces([&] { return pieces(); });
}

// Every way the tests cut a text: into single bytes, and in two at each byte (a
// long text, more of the same inside, only near its ends and its middle).
std::vector<std::vector<std::size_t>> every_cut(std::string_view text) {
  std::vector<std::vector<std::size_t>> out;
  const std::size_t n = text.size(), mid = n / 2;
  for (std::size_t at = 0; at <= n; ++at) {
    // The subtractions from n and mid are reached only when n is above 200, so the unsigned values
    // cannot wrap. A text of 2000 bytes gets 50 cuts at the start, 50 at the end and 99 around the
    // middle.
    if (n <= 200 || at < 50 || at > n - 50 || (at > mid - 50 && at < mid + 50)) out.push_back({at});
  }
  std::vector<std::size_t> bytes;
  // Starts at 1 and stops before n, since cuts at the ends would add no piece. The list is empty
  // for a text of at most one byte, which then comes as a whole or not at all.
  for (std::size_t at = 1; at < n; ++at) bytes.push_back(at);
  out.push_back(bytes);
  return out;
}

// Both readers: parse_json with the line and column, the pieces with the byte.
TEST(ParseJson, BadInputRaisesValueError) {
  struct Case {
    std::string_view name;
    std::string in, message;
    std::string pieces;  // what parse_json_pieces says, wherever the text is cut
  };
  // Lines and columns count from 1 and bytes from 0, so the x in "{} x" is column 4 and byte 3.
  // Columns count characters: with a two-byte letter in front, the x is the sixth character and
  // also byte 6. An input that ends too early is reported just past its last byte.
  const Case cases[] = {
      {"empty text", "", "invalid JSON: empty text", "invalid JSON at byte 0"},
      {"blank text", " \n ", "invalid JSON: empty text", "invalid JSON at byte 3"},
      {"trailing text", "{} x", "invalid JSON at line 1 column 4", "invalid JSON at byte 3"},
      {"two values", "1 2", "invalid JSON at line 1 column 3", "invalid JSON at byte 2"},
      {"bad literal", "[tru]", "invalid JSON at line 1 column 5", "invalid JSON at byte 4"},
      {"NaN refused", "NaN", "invalid JSON at line 1 column 1", "invalid JSON at byte 0"},
      {"Infinity refused", "[Infinity]", "invalid JSON at line 1 column 2",
       "invalid JSON at byte 1"},
      {"unterminated", "{\"a\": 1", "invalid JSON at line 1 column 8", "invalid JSON at byte 7"},
      {"second line", "{\n  \"a\" 1}", "invalid JSON at line 2 column 7", "invalid JSON at byte 8"},
      {"sign without digits", "-", "invalid JSON at line 1 column 2", "invalid JSON at byte 1"},
      {"leading zero", "01", "invalid JSON at line 1 column 2", "invalid JSON at byte 1"},
      {"point without digits", "[1.]", "invalid JSON at line 1 column 4", "invalid JSON at byte 3"},
      {"exponent without digits", "1e+", "invalid JSON at line 1 column 4",
       "invalid JSON at byte 3"},
      {"trailing comma in list", "[1,]", "invalid JSON at line 1 column 4",
       "invalid JSON at byte 3"},
      {"trailing comma in object", "{\"a\": 1,}", "invalid JSON at line 1 column 9",
       "invalid JSON at byte 8"},
      {"key not a text", "{1: 2}", "invalid JSON at line 1 column 2", "invalid JSON at byte 1"},
      {"unknown escape", R"("a\x")", "invalid JSON at line 1 column 4", "invalid JSON at byte 3"},
      {"short unicode escape", R"("\u12")", "invalid JSON at line 1 column 6",
       "invalid JSON at byte 5"},
      {"line feed inside a text", "\"a\nb\"", "invalid JSON at line 1 column 3",
       "invalid JSON at byte 2"},
      {"unterminated text", "\"ab", "invalid JSON at line 1 column 4", "invalid JSON at byte 3"},
      {"unknown escape after a high surrogate", R"("\ud83d\x")", "invalid JSON at line 1 column 9",
       "invalid JSON at byte 8"},
      {"column counts characters", "[\"\xC3\xA9\" x]", "invalid JSON at line 1 column 6",
       "invalid JSON at byte 6"},
      {"column after a replaced byte", "[\"\xFF\" x]", "invalid JSON at line 1 column 6",
       "invalid JSON at byte 5"},
      {"byte-order mark in front", "\xEF\xBB\xBF{}", "invalid JSON at line 1 column 1",
       "invalid JSON at byte 0"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "invalid JSON at line 1 column 1",
       "invalid JSON at byte 0"},
      {"literal cut off", "nul", "invalid JSON at line 1 column 4", "invalid JSON at byte 3"},
      {"closing bracket too many", "[1] ]", "invalid JSON at line 1 column 5",
       "invalid JSON at byte 4"},
      {"text ends inside a character", "\"\xE2\x82", "invalid JSON at line 1 column 3",
       "invalid JSON at byte 3"},
      {"invalid UTF-8 outside strings", "[1, \xFF]", "invalid JSON at line 1 column 5",
       "invalid JSON at byte 4"},
      {"too deep", std::string(1001, '[') + std::string(1001, ']'),
       "invalid JSON: nested too deeply", "invalid JSON: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.in);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The same input through the variant that reports failure as an empty optional instead of
    // throwing.
    EXPECT_EQ(try_parse_json(c.in), std::nullopt);
    // The expected byte counts from the start of the whole text, so the reader has to keep its
    // count across pieces, and the message may not depend on where the cuts fall.
    for (const auto& cuts : every_cut(c.in)) {
      SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "single bytes");
      try {
        parse_cut(c.in, cuts);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.pieces);
      }
    }
  }
  // Shows that the empty results above come from the bad inputs and that a good text does give a
  // value.
  EXPECT_EQ(try_parse_json("[1]"), Json::array({1}));
}

// A surrogate escape outside a pair is text: U+FFFD, as an ill-formed UTF-8
// sequence is, from every reader and wherever the text is cut. JSON.stringify
// writes one for a string cut inside an emoji.
TEST(ParseJson, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  const Case cases[] = {
      {"lone high at the end", R"("cut \ud83d")", R"("cut \ufffd")"},
      {"lone high before text", R"("\ud83d x")", R"("\ufffd x")"},
      {"lone low", R"("a\udc00b")", R"("a\ufffdb")"},
      {"high then high and low", R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {"high then another escape", R"("\ud83d\n")", R"("\ufffd\n")"},
      {"high then a plain escape", R"("\ud800\u0041")", R"("\ufffdA")"},
      {"low then high", R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {"valid pair kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"in a key and a kept list", R"({"k\udbff": ["\udfff"]})", R"({"k\ufffd": ["\ufffd"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(parse_json(c.in)), c.out);
    // Inside a list, kept as a text.
    const std::string in = "[" + c.in + "]", out = "[" + c.out + "]";
    EXPECT_EQ(json_text(parse_json(in, KeepOptions{})), out);
    for (const auto& cuts : every_cut(in)) {
      // Each source can be read only once, so the tree reader and the keeping reader get one each
      // with the same cuts.
      CutText tree(in, cuts), kept(in, cuts);
      EXPECT_EQ(json_text(parse_json_pieces([&] { return tree(); })), out);
      EXPECT_EQ(json_text(parse_json_pieces([&] { return kept(); }, KeepOptions{})), out);
    }
  }
}

TEST(ParseJsonPieces, SameAsTheWholeTextWhereverItIsCut) {
  struct Case {
    std::string_view name;
    std::string in;
  };
  // The inputs hold constructs longer than one byte, such as escapes, surrogate pairs, UTF-8
  // sequences, numbers and literals, so that a cut can fall inside each of them. A number that
  // stands alone has no closing character, and only the end of the pieces tells the reader that it
  // is complete.
  const Case cases[] = {
      {"escapes", R"({"a\"b": "\\\/\b\f\n\r\t", "c": "x\\"})"},
      {"unicode escapes and a surrogate pair", R"(["\u00e9\u20AC", "\ud83d\ude00", "\uFFFD"])"},
      {"multi-byte characters",
       "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\", \"\xEF\xBF\xBD\"]"},
      {"invalid UTF-8 in strings, each sequence one U+FFFD",
       "[\"a\xFF\", \"\xE2\x82\", \"\xF0\x9F\x98"
       "x\", \"\xED\xA0\x80\", \"\xE0\x80\xAF\", \"\xC3\", \"\x80\x80\", \"\xF4\x90\x80\x80\"]"},
      {"invalid UTF-8 in a key", "{\"k\xE2\x82\": 1, \"\xFE\": 2}"},
      {"numbers",
       "[0, -0, -0.0, 7, 12.5e-1, 2E+10, 18446744073709551615, 18446744073709551616, "
       "-9223372036854775808, -9223372036854775809, 1e400, -1e400, 1e-400, "
       "123456789012345678901234567890.5e-3]"},
      {"a number alone", "-1234.5e+6"},
      {"nested containers and literals",
       R"({"a": [{"b": {"c": []}}, {}], "d": {"e": null, "f": true, "g": false}})"},
      {"repeated key", R"({"a": 1, "b": 2, "a": {"x": [3]}})"},
      {"whitespace around and between", " \n\t\r [ 1 , \"x\" ,{ } ] \r\n "},
      {"deepest nesting allowed", std::string(1000, '[') + std::string(1000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result of the whole text is the reference, so the table needs no expected values.
    const Json whole = parse_json(c.in);
    for (const auto& cuts : every_cut(c.in)) {
      SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "single bytes");
      const Json v = parse_cut(c.in, cuts);
      EXPECT_EQ(v, whole);
      // Equal values can still be written differently, as 0.0 and -0.0 are, so the texts are
      // compared too.
      EXPECT_EQ(json_text(v), json_text(whole));
    }
  }
}

TEST(ParseJsonPieces, WhatTheSourceRaisesPassesThrough) {
  int calls = 0;
  // The first call gives the start of a list and the second throws. Exactly two calls show that
  // the reader asked for more and did not go on after the exception, which has to arrive unchanged
  // and not as a ValueError.
  const auto next = [&]() -> std::string_view {
    if (++calls == 2) throw std::runtime_error("the wire broke");
    return "[1, ";
  };
  EXPECT_THROW(parse_json_pieces(next), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

// The rules the tests keep texts by: every container below the top, and
// trees under the members a compact connection tags by.
const KeepOptions KEEP_ALL{};
const KeepOptions KEEP_COMPACT{.trees = {"next_call", "_notes"}};

// What a reader makes of a text: the value's JSON text, or the error's message.
std::string reading(const std::function<Json()>& read) {
  try {
    // The prefixes keep a value apart from an error whose message happens to read the same.
    // Exceptions other than ValueError pass through and fail the test.
    return "value " + json_text(read());
  } catch (const ValueError& e) {
    return "error " + std::string(e.what());
  }
}

// Kept values read and write as the tree: the same text, escaped text and
// count, in pieces too, the same truthiness of what the top holds, the same
// errors, from either reader wherever the text is cut.
TEST(KeptJson, ReadsAndWritesAsTheTree) {
  struct Case {
    std::string_view name;
    std::string in;
  };
  // The infinities need care because the writer turns 1e400 into Infinity, a word the reader
  // refuses as input. Where a repeated key makes a kept text be read again, that word has to be
  // accepted, while the cases with a literal Infinity must go on failing. Repeated keys stand at
  // several depths because the tree holds only the last value, so a kept text may not show both.
  const Case cases[] = {
      {"nested containers",
       R"({"a": [{"b": {"c": []}}, {}], "d": {"e": null, "f": [true, false]}})"},
      {"empty containers at every level", R"({"a": {}, "b": [], "c": [[], {}, [[]]]})"},
      {"repeated key inside a kept object",
       R"({"a": {"x": 1, "y": 2, "x": [3]}, "b": [{"k": 1, "k": 2}]})"},
      {"repeated key among many",
       R"({"a": {"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, )"
       R"("k7": 7, "k8": 8, "k9": 9, "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, )"
       R"("k15": 15, "k16": 16, "k17": 17, "k3": "again", "k18": 18}})"},
      {"keys that differ only past a repeated prefix", R"({"a": {"ab": 1, "abc": 2, "a": 3}})"},
      {"repeated key under a kept key",
       R"({"nodes": [{"id": 1, "id": 2}], "blocks": {"a": 1, "a": {}}})"},
      {"repeated key in the top object", R"({"a": [1], "b": 2, "a": [3, {"c": 4}]})"},
      {"numbers of every form",
       "[[0, -0, -0.0, 7, 12.5e-1, 2E+10, 18446744073709551615, 18446744073709551616, "
       "-9223372036854775808, -9223372036854775809, 1e400, -1e400, 1e-400, 1E16, 0.1, "
       "123456789012345678901234567890.5e-3]]"},
      {"infinities in a text read again",
       R"({"a": [1e400, -1e400, {"k": 1, "k": -1e400}], "b": {"c": -1e999, "c": 0, "d": 1e400}})"},
      {"escapes",
       R"({"a": ["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u007f\u0000 \u0041"]})"},
      {"raw non-ASCII and controls written escaped",
       "{\"a\": [\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]}"},
      {"invalid UTF-8 in kept strings and keys",
       "{\"a\": [\"a\xFF\", \"\xE2\x82\", \"\xED\xA0\x80\", {\"k\xC3\": \"\xF4\x90\x80\x80\"}]}"},
      {"tool names in content and outside",
       R"({"blocks": [{"text": "see tessel_page_get"}], "hits": [{"title": "x"}, {"hint": )"
       R"("use tessel_search"}], "next_call": {"tool": "tessel_page_get", "arguments": {"ids": )"
       R"([1, 2]}}, "_notes": {"more": ["tessel_doc_get"]}, "x": {"y": {"z": {"w": )"
       R"({"v": ["tessel_a"]}}}}})"},
      {"a sentinel name is no tool name", R"({"a": ["__tessel_sync__"]})"},
      {"whitespace everywhere", " { \"a\" : [ 1 , { \"b\" : [ ] } ] , \"c\" :\t{\n} } "},
      {"top-level list", R"([{"a": 1}, [2, "tessel_b"], "c", 3])"},
      {"top-level scalar", R"("tessel_x")"},
      {"deepest nesting allowed", std::string(1000, '[') + std::string(1000, ']')},
      {"deep nesting with a tool name at the bottom",
       R"({"a": )" + std::string(200, '[') + R"("tessel_x")" + std::string(200, ']') + "}"},
      // Errors met inside a kept value are those of the tree.
      {"too deep inside a kept value", "[" + std::string(1000, '[') + std::string(1000, ']') + "]"},
      {"bad literal", "[[tru]]"},
      {"trailing comma", R"({"a": {"b": 1,}})"},
      {"Infinity is no JSON", "[[Infinity]]"},
      {"minus Infinity is no JSON", "[[-Infinity]]"},
      {"key not a text", R"({"a": {1: 2}})"},
      {"cut off inside a kept value", R"({"a": [{"b": "c)"},
      {"lone surrogate", R"([["\udc00"]])"},
      {"invalid UTF-8 before an error", "[[\"\xFF\" x]]"},
      {"invalid UTF-8 outside strings", "[[1, \xFF]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree reader decides what is right, for values and for error messages alike.
    const std::string plain = reading([&] { return parse_json(c.in); });
    for (const KeepOptions* keep : {&KEEP_ALL, &KEEP_COMPACT}) {
      SCOPED_TRACE(keep == &KEEP_ALL ? "all kept" : "compact rules");
      EXPECT_EQ(reading([&] { return parse_json(c.in, *keep); }), plain);
      for (const auto& cuts : every_cut(c.in)) {
        SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "single bytes");
        CutText kept(c.in, cuts), tree(c.in, cuts);
        // Compared with the tree read from the same pieces and not with plain, since the piece
        // reader reports bytes where parse_json reports line and column.
        EXPECT_EQ(reading([&] { return parse_json_pieces([&] { return kept(); }, *keep); }),
                  reading([&] { return parse_json_pieces([&] { return tree(); }); }));
      }
      const auto v = try_parse_json(c.in);
      // Inputs that are no JSON have been compared by their messages above and leave no value to
      // write.
      if (!v) continue;
      const Json k = parse_json(c.in, *keep);
      // The kept value goes through the escaped writer and its size count, and the tree's text is
      // the expected one.
      expect_escaped(k, json_text(*v));
      if (v->is_structured()) {
        // Walks both values in step, which relies on the top level having the same members in the
        // same order. A kept container must give the same truth value as the tree it stands for,
        // so an empty one is false.
        auto it = k.begin();
        for (const Json& member : *v) EXPECT_EQ(truthy(*it++), truthy(member));
      }
    }
  }
}

// The kept reader copies a number whose text is the writer's and writes the
// value of every other one: either way as the tree is written, whole or cut
// anywhere.
TEST(KeptJson, NumbersAsTheTreeWritesThem) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  // The expected texts are the shortest digits that read back as the same double:
  // 0.10000000000000001 is written 0.1, while 0.30000000000000004 needs all 17 digits. Below
  // 0.0001 and from 1e+16 on the exponent form is used, with a sign and at least two exponent
  // digits, so 0.00001234 becomes 1.234e-05 and 1.5e+03 becomes 1500.0. Inputs already in that
  // form sit beside near misses such as 1e-005 or 1.50e-07, which may not be copied as they are.
  const Case cases[] = {
      {"short fraction", "0.5", "0.5"},
      {"fraction of 15 digits", "123456789.012345", "123456789.012345"},
      {"shortest form of 16 digits", "0.3333333333333333", "0.3333333333333333"},
      {"shortest form of 17 digits", "0.30000000000000004", "0.30000000000000004"},
      {"17 digits with a shorter form", "0.10000000000000001", "0.1"},
      {"16 digits with a shorter form", "2.000000000000001", "2.000000000000001"},
      {"16 digits rounding to a shorter form", "0.1000000000000000055511151231257827", "0.1"},
      {"more digits than the double holds", "0.123456789012345678901", "0.12345678901234568"},
      {"trailing zero", "2.50", "2.5"},
      {"a whole number", "120.0", "120.0"},
      {"two zeros after the point", "2.00", "2.0"},
      {"zero", "0.0", "0.0"},
      {"negative zero", "-0.0", "-0.0"},
      {"zeros only", "0.000", "0.0"},
      {"three zeros after the point", "0.0001234", "0.0001234"},
      {"four zeros after the point", "0.00001234", "1.234e-05"},
      {"16 digits before the point", "1234567890123456.5", "1234567890123456.5"},
      {"17 digits before the point", "12345678901234567.5", "1.2345678901234568e+16"},
      {"exponent within the fixed range", "1.5e+03", "1500.0"},
      {"the writer's exponent form", "9.999000099990002e-05", "9.999000099990002e-05"},
      {"the writer's exponent form, short", "1.5e-07", "1.5e-07"},
      {"the writer's exponent form, large", "1e+16", "1e+16"},
      {"three exponent digits", "2.5e-300", "2.5e-300"},
      {"exponent without its sign", "1.5e20", "1.5e+20"},
      {"exponent of one digit", "1.5e-7", "1.5e-07"},
      {"exponent with a leading zero", "1e-005", "1e-05"},
      {"capital E", "1E+16", "1e+16"},
      {"trailing zero before the exponent", "1.50e-07", "1.5e-07"},
      {"two digits before the exponent", "15e-08", "1.5e-07"},
      {"17 digits before the exponent with a shorter form", "1.0000000000000001e+25", "1e+25"},
      {"17 digits before the exponent, another nearer", "1.0000000000000003e-20",
       "1.0000000000000002e-20"},
      {"smallest exponent copied", "1e-307", "1e-307"},
      {"subnormal", "4.9e-324", "5e-324"},
      {"largest double", "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {"too large", "1e400", "Infinity"},
      {"too small", "1e-400", "0.0"},
      {"negative", "-0.3333333333333333", "-0.3333333333333333"},
      {"integer of 18 digits", "-123456789012345678", "-123456789012345678"},
      {"integer past 64 bits", "123456789012345678901", "1.2345678901234568e+20"},
      {"negative zero integer", "-0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second list is needed because the top level is not kept; the number has to lie inside a
    // container below it.
    const std::string in = "[[" + c.in + "]]";
    // The tree's text is checked against the table first. If that is wrong, the kept results have
    // nothing to be measured by, so the test ends.
    ASSERT_EQ(json_text(parse_json(in)), "[[" + c.out + "]]");
    EXPECT_EQ(json_text(parse_json(in, KEEP_ALL)), "[[" + c.out + "]]");
    for (const auto& cuts : every_cut(in)) {
      CutText kept(in, cuts);
      EXPECT_EQ(json_text(parse_json_pieces([&] { return kept(); }, KEEP_ALL)),
                "[[" + c.out + "]]");
    }
  }
}

// The kept reader copies plain runs a word at a time: a character that ends
// one, at any offset of a long string, is written as the tree writer writes it.
TEST(KeptJson, CharactersThatEndAPlainRunAtEveryOffset) {
  // Holds escapes, raw control characters, valid multi-byte characters and one invalid byte. The
  // comparison goes through reading(), so a character that the tree reader refuses can be in the
  // list too and must fail with the same message.
  const std::string_view ends[] = {"\\\"", "\\\\",          "\\n",      "\\u0041",
                                   "\x1f", "\x7f",          "\xC3\xA9", "\xF0\x9F\x98\x80",
                                   "\xFF", "\\ud83d\\ude00"};
  for (const std::string_view end : ends) {
    for (std::size_t at = 0; at <= 20; ++at) {
      // Quoting the character makes it readable in a failure message even when it is a control
      // character or an invalid byte.
      SCOPED_TRACE(testing::Message() << "at " << at << " of " << json_quote(end));
      const std::string in =
          "[[\"" + std::string(at, 'a') + std::string(end) + std::string(20 - at, 'b') + "\"]]";
      EXPECT_EQ(reading([&] { return parse_json(in, KEEP_ALL); }),
                reading([&] { return parse_json(in); }));
      CutText kept(in, {in.size() / 2}), tree(in, {in.size() / 2});
      EXPECT_EQ(reading([&] { return parse_json_pieces([&] { return kept(); }, KEEP_ALL); }),
                reading([&] { return parse_json_pieces([&] { return tree(); }); }));
    }
  }
}

// The value with each kept text shown as K.
std::string marked(const Json& v) {
  // Has to come first, since json_text writes a kept value out in full and would hide that it was
  // kept.
  if (is_kept(v)) return "K";
  if (!v.is_structured()) return json_text(v);
  std::string out(1, v.is_array() ? '[' : '{');
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it != v.begin()) out += ", ";
    // Keys are shown without quotes, so the expected forms read {a: K} and are not JSON.
    if (v.is_object()) out += it.key() + ": ";
    out += marked(*it);
  }
  return out + (v.is_array() ? ']' : '}');
}

TEST(KeptJson, KeepsWhatTheRulesSay) {
  struct Case {
    std::string_view name;
    const KeepOptions& keep;
    std::string in, marked;
  };
  // A repeated key makes its container a tree again, while the containers beside it can stay kept:
  // in {"k": [1], "k": [2], "m": {"n": 3}} the object opens up and both k and m are still K. The
  // deep case shows where this ends: a and b open up with g and f kept beside them, but c is a
  // tree throughout, so its e appears as [1] and not as K.
  const Case cases[] = {
      {"every container below the top", KEEP_ALL,
       R"({"a": [1, {"b": "tessel_x"}], "next_call": {"tool": "t"}, "c": 2, "d": "e"})",
       R"({a: K, next_call: K, c: 2, d: "e"})"},
      {"items of a top-level list", KEEP_ALL, R"([[1], {"a": 2}, 3])", "[K, K, 3]"},
      {"containers whatever they hold", KEEP_COMPACT,
       R"({"hits": [{"a": "tessel_x"}], "m": {"tessel_b": 1}})", "{hits: K, m: K}"},
      {"a tree key's value is a tree through and through", KEEP_COMPACT,
       R"({"next_call": {"tool": "t", "arguments": {"ids": [1]}}, "_notes": {"a": [1]}})",
       R"({next_call: {tool: "t", arguments: {ids: [1]}}, _notes: {a: [1]}})"},
      {"tree keys count only at the top", KEEP_COMPACT,
       R"({"a": [{"next_call": {"tool": "t"}}], "b": 1})", "{a: K, b: 1}"},
      {"a repeated key is read again, keeping the rest", KEEP_ALL,
       R"({"a": {"k": [1], "k": [2], "m": {"n": 3}}})", "{a: {k: K, m: K}}"},
      {"read again down to the levels, a tree below", KEEP_ALL,
       R"({"a": {"b": {"c": {"d": {"k": 1, "k": 2}, "e": [1]}, "f": [2]}, "g": [3]}})",
       R"({a: {b: {c: {d: {k: 2}, e: [1]}, f: K}, g: K}})"},
      {"no text is kept under a scalar top", KEEP_ALL, "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marked(parse_json(c.in, c.keep)), c.marked);
    CutText pieces(c.in, {c.in.size() / 2});
    // The piece reader has to keep the same parts as the whole-text reader, even where the cut
    // splits a kept container.
    EXPECT_EQ(marked(parse_json_pieces([&] { return pieces(); }, c.keep)), c.marked);
  }
}

// A walk that changes every text but those under "pass": tessel_x grows to
// tessel_x_grown, tessel_y shrinks to y.
class TestWalk final : public KeptWalk {
 public:
  int enter(int, const std::string_view* key, char) const override {
    // The key is tested for null first, as an item of a list has none. Only the exact name "pass"
    // switches to the passing state; everything else gets state 1, whatever the state around it.
    return key != nullptr && *key == "pass" ? PASS : 1;
  }
  bool text(int, std::string_view text, std::string& out) const override {
    // out receives a full copy even when nothing is changed; the return value tells whether it
    // differs from the text.
    out = std::string(text);
    bool changed = false;
    for (const auto& [from, to] : {std::pair{"tessel_x", "tessel_x_grown"}, {"tessel_y", "y"}}) {
      // Moving on by 2 after a replacement is what ends the loop: tessel_x_grown still begins with
      // tessel_x and would be found again from the same place. For "tessel_y tessel_y" the first
      // round leaves "y tessel_y", and the search goes on at 2, exactly where the next name
      // starts. A position past the end just finds nothing.
      for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += 2) {
        out.replace(at, std::string_view(from).size(), to);
        changed = true;
      }
    }
    return changed;
  }
};

TEST(KeptJson, RewritesTextsInPlace) {
  struct Case {
    std::string_view name;
    std::string in, out;
  };
  // In the case with a tab, the raw text \tessel_x does contain the letters of the name, but
  // decoded it is a tab followed by essel_x, so a search of the raw text alone would be wrong. The
  // mixed cases grow and shrink texts in either order, because a rewrite in place may run ahead of
  // the part not yet read. Objects that differ in a single key check that the passing state is
  // decided for each object by its own keys.
  const Case cases[] = {
      {"a text that grows", R"({"a": "see tessel_x"})", R"({"a": "see tessel_x_grown"})"},
      {"a text that shrinks", R"(["tessel_y", 1])", R"(["y", 1])"},
      {"shrinks before it grows", R"(["tessel_y tessel_y", "tessel_x"])",
       R"(["y y", "tessel_x_grown"])"},
      {"grows before it shrinks", R"(["tessel_x", "tessel_y tessel_y tessel_y"])",
       R"(["tessel_x_grown", "y y y"])"},
      {"escapes and non-ASCII around the name", R"(["\"q\" caf\u00e9\n tessel_x \\ \ud83d\ude00"])",
       R"(["\"q\" caf\u00e9\n tessel_x_grown \\ \ud83d\ude00"])"},
      {"a tab before essel_ is no name", R"(["\tessel_x"])", R"(["\tessel_x"])"},
      {"a passed member keeps its names, deep or not",
       R"({"pass": {"b": ["tessel_x"]}, "c": [{"pass": "tessel_x", "d": "tessel_x"}]})",
       R"({"pass": {"b": ["tessel_x"]}, "c": [{"pass": "tessel_x", "d": "tessel_x_grown"}]})"},
      {"a key with escapes is read decoded", R"({"pa\u0073s": ["tessel_x"], "\"": "tessel_x"})",
       R"({"pass": ["tessel_x"], "\"": "tessel_x_grown"})"},
      {"keys never change", R"({"tessel_x": "tessel_x"})", R"({"tessel_x": "tessel_x_grown"})"},
      {"numbers, words and empty containers between",
       R"([-0.5, 1e400, true, null, {}, [], "tessel_x", [[]], false, 7])",
       R"([-0.5, Infinity, true, null, {}, [], "tessel_x_grown", [[]], false, 7])"},
      {"objects alike but for a key in one place",
       R"([{"pass": "tessel_x", "b": "tessel_x"}, {"a": "tessel_x", "b": "tessel_x"}, )"
       R"({"pass": "tessel_x"}])",
       R"([{"pass": "tessel_x", "b": "tessel_x_grown"}, {"a": "tessel_x_grown", "b": )"
       R"("tessel_x_grown"}, {"pass": "tessel_x"}])"},
      {"the same text again and again", R"(["tessel_x", "tessel_x", "tessel_y", "tessel_x"])",
       R"(["tessel_x_grown", "tessel_x_grown", "y", "tessel_x_grown"])"},
      {"no name anywhere", R"({"a": ["tessel", "x"]})", R"({"a": ["tessel", "x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapped in a list because only containers below the top are kept, then taken out again as
    // the value to rewrite.
    Json v = parse_json("[" + c.in + "]", KeepOptions{})[0];
    // Without this the test could pass on an ordinary tree and say nothing about kept texts.
    ASSERT_TRUE(is_kept(v));
    rewrite_kept(v, 1, "tessel_", TestWalk());
    // The rewrite must work on the text itself and may not leave a tree behind.
    EXPECT_TRUE(is_kept(v));
    EXPECT_EQ(json_text(v), c.out);
  }
  // A value in the passing state is not looked into.
  Json passed = parse_json(R"([["tessel_x"]])", KeepOptions{})[0];
  // Starts in the passing state, so the name inside stays although the same walk would change it
  // from state 1.
  rewrite_kept(passed, KeptWalk::PASS, "tessel_", TestWalk());
  EXPECT_EQ(json_text(passed), R"(["tessel_x"])");
}

TEST(Truthy, FalseValues) {
  struct Case {
    std::string_view name;
    Json in;
    bool out;
  };
  // For texts and containers only emptiness counts, not the content: "0", [0] and {"a": 0} are all
  // true. For numbers both zeros are false, and NaN is true because it is not equal to zero.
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
  // The literal with the wide space is split because 7 is a hex digit and would otherwise become
  // part of the escape before it. Floats are cut toward zero, so -2.9 gives -2 and not -3.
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
  // 9223372036854775808.0 is 2^63, one more than MAX. MAX itself has no exact double and rounds to
  // this very value, so a plain "greater than MAX" test in doubles would let it through.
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
  // A text is read as a whole number only, so the exponent form is refused here although the float
  // 1e30 is clamped.
  EXPECT_THROW(to_int_clamped("1e30"), ValueError);
  EXPECT_THROW(to_int_clamped(nullptr), TypeError);
}

// Runs f and expects an exception of type E with exactly this message. E is caught first; another
// standard exception is reported as the wrong error with its text, so a failure shows what was
// thrown instead.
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
  // Bad content is a ValueError and a kind of value that can never be a number is a TypeError. The
  // message puts quotes around a text and none around a number. The text "1.5" is refused although
  // the float 2.9 is accepted and cut, and 9223372036854775808 is one past the largest value.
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
    // The flag has to be turned into a branch because the error type is a template argument and
    // must be fixed at compile time.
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
  // Unlike to_int, a text beyond the range is no error here: 1e999 gives infinity and 1e-999 gives
  // zero. A point may lack the digits on one side, as in ".5" and "5.".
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
  // Checked apart from the table, whose EXPECT_EQ could never succeed for NaN.
  EXPECT_TRUE(std::isnan(to_float("NaN")));
  EXPECT_TRUE(std::isnan(to_float(NaN)));

  // Several of these would get through a bare strtod, which reads 0x10 as hexadecimal, accepts
  // nan(1), and stops after the 1 in "1e" or "1 2". The conversion has to refuse them and demand
  // that the whole text is a decimal number.
  for (const std::string bad : {"abc", "", "1e", "0x10", "nan(1)", "--1", "1 2", "e5"}) {
    SCOPED_TRACE(bad);
    expect_error<ValueError>([&] { to_float(bad); }, "invalid number: '" + bad + "'");
  }
  // As with to_int, a value that is neither a number nor a text is a TypeError, and the message
  // names its kind.
  expect_error<TypeError>([] { to_float(nullptr); }, "expected a number or a text, got null");
  expect_error<TypeError>([] { to_float(Json::array()); }, "expected a number or a text, got list");
}

}  // namespace
}  // namespace tessel::core
