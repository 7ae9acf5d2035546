// JSON values and their two text forms: the compact text of results, answers and
// sentinels, and the manifest layout. Plus the value helpers every module shares
// (truthiness, integer and float conversion).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_map.hpp"

namespace tessel {
namespace core {

// Storage of binary values (kept texts) that is not zeroed when it grows: a
// reader writes every byte it claims, and room reserved but never written is
// never touched.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace core

// Insertion-ordered JSON value used for schemas, arguments, results and blocks.
using Json = nlohmann::basic_json<core::JsonMap, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, std::allocator, nlohmann::adl_serializer,
                                  std::vector<std::uint8_t, core::UninitAllocator<std::uint8_t>>>;

namespace core {

// A list or object kept as its JSON text instead of a tree, in the form an
// answer line carries it: a binary value of this subtype whose bytes are
// exactly what append_escaped_json_text writes for the container (its
// json_text with a backslash before each quote and backslash; ASCII only). The
// writers put it in where the tree would have gone, so the answer is the same
// byte for byte: escaped, as it is; plain, without the added backslashes.
// truthy reads it as the container. Nothing else looks inside: it suits a
// large value that this process only writes out again.
inline constexpr std::uint64_t KEPT_TEXT = 0x6a736f6e;
// Whether v is a kept text.
bool is_kept(const Json& v);
// The bytes of a kept value (is_kept(v) must hold): {\"a\": 1} for {"a": 1}.
std::string_view kept_text(const Json& v);
// A kept value over those bytes, which must be the escaped text of a list or
// an object.
Json kept_value(Json::binary_t::container_type text);

// A walk over the values inside a kept value that may give its texts new
// values (rewrite_kept). States are the walk's own numbers; a value in state
// PASS is passed over whole, nothing in it changed.
class KeptWalk {
 public:
  static constexpr int PASS = 0;
  virtual ~KeptWalk() = default;
  // The state of a value inside a container in state `parent`: a member's
  // under `key`, or a list item's (key null). `first` is the value's first
  // character: '{', '[', '"', or that of a number, true, false or null. The
  // answer must depend on these alone.
  virtual int enter(int parent, const std::string_view* key, char first) const = 0;
  // A text in a state other than PASS: true with its new value in `out` when
  // it changes. Asked only of texts that hold rewrite_kept's `needle`, and the
  // answer must depend on the state and the text alone.
  virtual bool text(int state, std::string_view text, std::string& out) const = 0;
};
// Gives the texts of kept value v (is_kept(v) must hold) the new values walk
// says, v itself being in `state`; v stays kept and reads as the tree would
// after the same changes. A value without `needle` anywhere in its text is
// left as it is at once.
void rewrite_kept(Json& v, int state, std::string_view needle, const KeptWalk& walk);

// The empty object, for an absent argument list.
const Json& empty_object();

// Counts as false: null, false, a number equal to zero, "", [] and {}.
bool truthy(const Json& v);

// Integer conversion: an integer unchanged; true 1, false 0; a float truncated
// toward zero; a text holding an optionally signed decimal integer, surrounding
// whitespace allowed ("  -12 "). A float that is inf or nan, or a bad text,
// raises ValueError; null, a list or an object raises TypeError.
std::int64_t to_int(const Json& v);
// to_int, but a whole number past the int64 range (a float such as 1e30, an
// unsigned, a long decimal text) gives the nearest int64 bound instead of
// raising: for caps and counts, where a huge value means no limit.
std::int64_t to_int_clamped(const Json& v);
// Float conversion: numbers and flags; a text that reads as a decimal or
// exponent number, "inf", "infinity", "nan" (any case, optional sign, surrounding
// whitespace). Otherwise ValueError (bad text) or TypeError (other types).
double to_float(const Json& v);

// Compact JSON text: separators ", " and ": ", keys in insertion order, every
// non-ASCII character as \uXXXX (surrogate pairs above U+FFFF), invalid UTF-8 as
// U+FFFD, floats in their shortest round-trip form (2.0, 1e+16, 1e-05; NaN,
// Infinity, -Infinity). json_text({"a": [1, "é"]}) == "{\"a\": [1, \"\\u00e9\"]}".
std::string json_text(const Json& v);
// json_text(v) appended to out, for answers written straight into their line.
void append_json_text(std::string& out, const Json& v);
// Receives the text written so far (append_escaped_json_text); it may take and
// clear it, and returns false to stop the writing.
using JsonSpill = std::function<bool(std::string& out)>;
// json_text(v) escaped again as the inside of a JSON string literal, written in
// one pass: the text between the quotes of json_quote(json_text(v)), as an
// answer carries a result's JSON text. For {"a": "é"} it appends the bytes
// {\"a\": \"\\u00e9\"}.
void append_escaped_json_text(std::string& out, const Json& v);
// The same in pieces: spill(out) is called whenever out holds `piece` bytes or
// more after an array item or object member, or within a kept text (so a large
// one does not land in out whole). The pieces spill takes, then what is left in
// out, make the text. Returns false as soon as spill does; the text is then
// unfinished.
bool append_escaped_json_text(std::string& out, const Json& v, std::size_t piece,
                              const JsonSpill& spill);
// The size in bytes of what append_escaped_json_text appends, counted without
// writing it.
std::size_t escaped_json_text_size(const Json& v);
// Frees every value of v, depth first, and leaves v null: for a large tree,
// whose destructor would first move each value of it onto a stack of its own.
// The depth is the writers' (at most what parse_json reads).
void free_json(Json& v) noexcept;
// The manifest layout: two-space indent, keys sorted by code point, "{}" and "[]"
// for empty containers, ASCII-only escapes, one line feed at the end.
std::string manifest_text(const Json& v);
// A JSON string literal of the text, escaped as in json_text.
std::string json_quote(std::string_view s);

// Reads one whole JSON text (surrounding whitespace allowed, anything after the
// value is an error; a leading byte-order mark is an error too, being no JSON
// whitespace). Invalid UTF-8 is read with replacement characters, and so is a
// surrogate escape outside a high-and-low pair ("\ud83d" alone is U+FFFD). A
// repeated key keeps its first position and its last value. NaN, Infinity and
// -Infinity are not accepted; a number too large to be finite reads as an
// infinity (1e400, -1e400). Integers that fit 64 bits stay integers. Nesting
// deeper than 1000 is refused. Bad input raises ValueError with a short reason:
// "invalid JSON at line 1 column 4" (the first character that cannot continue
// the text), "invalid JSON: empty text", "invalid JSON: nested too deeply".
Json parse_json(std::string_view text);
// parse_json over a text that comes in pieces: next() gives each piece in turn
// (a view it keeps valid until it is called again) and an empty one at the end.
// The value is the one parse_json gives for the pieces joined, without the text
// ever being held whole. Bad input raises ValueError ("invalid JSON at byte 12",
// the offset from 0 of the first byte that cannot continue the text, or
// "invalid JSON: nested too deeply"); what next() raises passes through.
Json parse_json_pieces(const std::function<std::string_view()>& next);
// Which containers the readers keep as text (is_kept): every list and object
// below the top-level value, but for these exceptions. A value kept or not
// reads back the same through json_text.
struct KeepOptions {
  // Members of the top-level object whose values are trees through and through.
  std::vector<std::string> trees = {};
};
// parse_json and parse_json_pieces, keeping containers as text by those rules
// while they read: one pass, no tree under a kept value, the same errors.
// `size`: the length of the text in pieces when it is known (0 when not), so
// that a large kept value gets its room at once.
Json parse_json(std::string_view text, const KeepOptions& keep);
Json parse_json_pieces(const std::function<std::string_view()>& next, const KeepOptions& keep,
                       std::size_t size = 0);
// As parse_json, but none instead of an error.
std::optional<Json> try_parse_json(std::string_view text);

}  // namespace core
}  // namespace tessel
