// The page block vocabulary: every word page content may use (block types and
// their aliases, colours, callout variants, to-do flags, covers, illustrations,
// media alignments and address prefixes, controls, progress shapes), the
// numeric limits that go with them, and the icon length check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tessel::lexicon {

// Stamp of the vocabulary source revision this table reproduces.
inline constexpr std::string_view SOURCE_SHA = "53b9c1ceb92484d6";

// The whole table: an object of 28 entries in fixed order, from "version" to
// "progress_shapes" (lists keep their order; "illustrations" is a list of
// {"name", "label", "group", "hint"} objects; the alias maps keep their order).
const Json& VOCAB();

// An ordered text-to-text map (alias -> target), in table order.
using Aliases = std::vector<std::pair<std::string, std::string>>;

// Constants derived from VOCAB.
const NameSet& COLORS();
const NameSet& CALLOUT_VARIANTS();
const NameSet& TODO_FLAGS();
const NameSet& COVERS();
// The 13 block types and the 2 legacy types ("text", "heading").
const NameSet& BLOCK_TYPES();
const Aliases& BLOCK_TYPE_ALIASES();
inline constexpr std::string_view BLOCK_TYPE_FALLBACK = "text";
const std::vector<std::string>& ILLUSTRATION_NAMES();
const std::vector<std::string>& ILLUSTRATION_SIZES();
const std::vector<std::string>& MEDIA_SCHEMES();
inline constexpr int SPACE_MIN = 0;
inline constexpr int SPACE_MAX = 120;
inline constexpr int ICON_MAX_UTF16 = 8;
inline constexpr int CARD_WIDTH_MIN = 180;
inline constexpr int CARD_WIDTH_MAX = 900;
inline constexpr int CARD_WIDTH_DEFAULT = 300;
inline constexpr int CARD_HEIGHT_MIN = 90;

// The UTF-16 length icon_ok measures with: core's, one unit per code point up to
// U+FFFF and two above, each ill-formed UTF-8 sequence one U+FFFD.
using core::utf16_len;

// True when s, stripped of whitespace at both ends, is non-empty and at most
// ICON_MAX_UTF16 UTF-16 units long: icon_ok(" 🚀 ") is true, icon_ok(" ") false.
bool icon_ok(std::string_view s);

}  // namespace tessel::lexicon
