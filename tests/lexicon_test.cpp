/*
 * Checks the vocabulary table and the constants derived from it. The Vocab tests compare the table
 * with a JSON reference from the test data directory and check its internal links, such as aliases
 * and defaults. The Derived test rebuilds the expected sets and lists from the table and compares
 * them with the accessors, and the IconOk test runs `icon_ok` over a list of cases. Expected sizes
 * are literals, so adding an entry to the table means changing counts here too.
 */
#include "lexicon/lexicon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tessel::lexicon {
namespace {

// A path that cannot be opened gives an empty string rather than an error. Binary mode keeps the
// bytes as they are on disk.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(Vocab, MatchesTheReferenceTableEntryForEntryAndInOrder) {
  const Json expected =
      core::parse_json(read_file(std::string(TESSEL_TESTDATA) + "/lexicon/vocab.json"));
  // Comparing serialised text makes the order of the keys count as well as their values.
  EXPECT_EQ(core::json_text(VOCAB()), core::json_text(expected));
  EXPECT_EQ(VOCAB().size(), 28u);
  EXPECT_EQ(VOCAB().begin().key(), "version");
  EXPECT_EQ((--VOCAB().end()).key(), "progress_shapes");
}

TEST(Vocab, SourceStampIsSixteenLowerHexDigits) {
  EXPECT_EQ(SOURCE_SHA, "53b9c1ceb92484d6");
  EXPECT_EQ(SOURCE_SHA.size(), 16u);
  EXPECT_EQ(SOURCE_SHA.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

TEST(Vocab, AliasesPointAtCurrentBlockTypesAndCoverEveryTypeButTodoDone) {
  const auto types = texts(VOCAB()["block_types"]);
  const NameSet current(types.begin(), types.end());
  const auto legacy = texts(VOCAB()["legacy_block_types"]);
  NameSet aliased;
  for (const auto& [alias, type] : VOCAB()["block_type_aliases"].items()) {
    SCOPED_TRACE(alias);
    EXPECT_TRUE(current.contains(type.get<std::string>()));
    // BLOCK_TYPES holds the legacy names too, so an alias may repeat neither a current nor a
    // legacy type.
    EXPECT_FALSE(BLOCK_TYPES().contains(alias));
    EXPECT_EQ(core::lower(alias), alias);
    aliased.insert(type.get<std::string>());
  }
  for (const auto& type : types) {
    SCOPED_TRACE(type);
    EXPECT_EQ(aliased.contains(type), type != "todo_done");
  }
  EXPECT_EQ(VOCAB()["block_type_aliases"]["note"], "callout");
  EXPECT_TRUE(CALLOUT_VARIANTS().contains("note"));
  EXPECT_EQ(VOCAB()["block_type_aliases"]["to_do"], "todo");
  EXPECT_EQ(VOCAB()["block_type_aliases"]["to-do"], "todo");
}

TEST(Vocab, IllustrationsAreUniqueAndGroupedFiveFiveSix) {
  std::map<std::string, int> groups;
  NameSet names;
  for (const auto& r : VOCAB()["illustrations"]) {
    names.insert(r["name"].get<std::string>());
    ++groups[r["group"].get<std::string>()];
  }
  // The set drops repeats while `groups` counts every row, so 16 names against 5 + 6 + 5 = 16 rows
  // shows that no name occurs twice.
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(groups, (std::map<std::string, int>{{"quib", 5}, {"scenes", 6}, {"shapes", 5}}));
}

TEST(Vocab, DefaultsLieInsideTheirRanges) {
  const auto sizes = texts(VOCAB()["illustration_sizes"]);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), VOCAB()["illustration_default_size"]),
            sizes.end());
  const auto aligns = texts(VOCAB()["media_aligns"]);
  for (const auto& [alias, target] : VOCAB()["media_align_aliases"].items()) {
    SCOPED_TRACE(alias);
    EXPECT_NE(std::find(aligns.begin(), aligns.end(), target), aligns.end());
  }
  EXPECT_LE(CARD_WIDTH_MIN, CARD_WIDTH_DEFAULT);
  EXPECT_LE(CARD_WIDTH_DEFAULT, CARD_WIDTH_MAX);
}

TEST(Derived, ConstantsAgreeWithTheTable) {
  // Turns a list of the table into a set, so the comparisons made with it check membership and not
  // order.
  auto set_of = [](const char* key) {
    const auto items = texts(VOCAB()[key]);
    return NameSet(items.begin(), items.end());
  };
  EXPECT_EQ(COLORS(), set_of("colors"));
  EXPECT_EQ(COLORS().size(), 18u);
  EXPECT_EQ(CALLOUT_VARIANTS(), set_of("callout_variants"));
  EXPECT_EQ(TODO_FLAGS(), set_of("todo_flags"));
  EXPECT_EQ(COVERS(), set_of("covers"));

  NameSet all_types = set_of("block_types");
  // A name found in both lists would count once, so the 15 below is the size of the union.
  all_types.merge(set_of("legacy_block_types"));
  EXPECT_EQ(BLOCK_TYPES(), all_types);
  EXPECT_EQ(BLOCK_TYPES().size(), 15u);
  EXPECT_TRUE(BLOCK_TYPES().contains("text"));
  EXPECT_TRUE(BLOCK_TYPES().contains("heading"));

  Aliases aliases;
  // Pairs are appended in table order, and the comparison below depends on that order.
  for (const auto& [a, t] : VOCAB()["block_type_aliases"].items()) aliases.emplace_back(a, t);
  EXPECT_EQ(BLOCK_TYPE_ALIASES(), aliases);
  EXPECT_EQ(BLOCK_TYPE_ALIASES().size(), 35u);
  EXPECT_EQ(BLOCK_TYPE_FALLBACK, VOCAB()["block_type_fallback"].get<std::string>());

  EXPECT_EQ(ILLUSTRATION_NAMES().size(), 16u);
  EXPECT_EQ(ILLUSTRATION_NAMES().front(), "quib-wave");
  EXPECT_EQ(ILLUSTRATION_NAMES().back(), "compass");
  EXPECT_EQ(ILLUSTRATION_SIZES(), texts(VOCAB()["illustration_sizes"]));
  EXPECT_EQ(MEDIA_SCHEMES(), texts(VOCAB()["media_schemes"]));

  EXPECT_EQ(SPACE_MIN, VOCAB()["space_min"]);
  EXPECT_EQ(SPACE_MAX, VOCAB()["space_max"]);
  EXPECT_EQ(ICON_MAX_UTF16, VOCAB()["icon_max_utf16"]);
  EXPECT_EQ(CARD_WIDTH_MIN, VOCAB()["card_width_min"]);
  EXPECT_EQ(CARD_WIDTH_MAX, VOCAB()["card_width_max"]);
  EXPECT_EQ(CARD_WIDTH_DEFAULT, VOCAB()["card_width_default"]);
  EXPECT_EQ(CARD_HEIGHT_MIN, VOCAB()["card_height_min"]);
}

// The three-byte form of U+D800: ill-formed UTF-8, read as three U+FFFD.
constexpr const char* SURROGATE = "\xED\xA0\x80";

// The limit is eight UTF-16 units after trimming, and nothing left after trimming is refused. A
// character above U+FFFF counts as two: four emoji make 8 and pass, five make 10 and fail, and the
// family makes 4 * 2 + 3 joiners = 11. An encoded surrogate counts as three, so five letters with
// it make 8 and six make 9.
TEST(IconOk, MeasuresTheTrimmedText) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"whitespace only", " \t\n\u00A0\u3000\r\n", false},
      {"eight units", "abcdefgh", true},
      {"nine units", "abcdefghi", false},
      {"four astral characters", "\U0001F600\U0001F601\U0001F602\U0001F603", true},
      {"five astral characters", "\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604", false},
      {"family of four joined by ZWJ (7 code points, 11 units)",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", false},
      {"eight units padded with blanks and line breaks", "  \nabcdefgh\t \n", true},
      {"inner blank counts", "abcd efg", true},
      {"inner blank makes nine", "abcd efgh", false},
      {"zero-width space is not whitespace", "\u200B", true},
      {"one emoji", " \U0001F680 ", true},
      {"five letters and an encoded surrogate (three U+FFFD)", std::string("abcde") + SURROGATE,
       true},
      {"six letters and an encoded surrogate", std::string("abcdef") + SURROGATE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(icon_ok(c.text), c.ok);
  }
}

}  // namespace
}  // namespace tessel::lexicon
