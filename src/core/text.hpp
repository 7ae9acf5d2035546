// Text semantics shared by every module: UTF-8 decoding with replacement, the
// whitespace set, stripping and splitting, line boundaries, code-point lengths
// and cuts, UTF-16 length, full Unicode lower-casing and substring search.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::core {

// Decodes UTF-8; every invalid or truncated sequence becomes U+FFFD. Never fails.
std::u32string to_u32(std::string_view s);
// Encodes code points as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);
// The text with every invalid UTF-8 sequence replaced by U+FFFD (a copy when valid).
std::string sanitize_utf8(std::string_view s);
bool valid_utf8(std::string_view s);

// The whitespace set: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);

// Whitespace removed at both ends, at the start, at the end.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// As above with the code points of chars in place of the whitespace set; the
// result is sanitized as strip's is. strip("//a/b/", "/") == "a/b",
// lstrip("\n\nx\n", "\n") == "x\n", rstrip("a-._", "-._") == "a".
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);
// True when the text is empty or whitespace only.
bool is_blank(std::string_view s);
// is_blank over a text that comes in pieces: feed() each piece in turn, then
// blank() is is_blank of the pieces joined. A character split between two
// pieces is read whole.
class BlankScan {
 public:
  void feed(std::string_view piece);
  bool blank() const { return blank_ && cut_.empty(); }

 private:
  bool blank_ = true;
  std::string cut_;  // the start of a character the last piece ended inside
};

// Split on runs of whitespace, no empty items: split_ws(" a  b\n") == {"a", "b"}.
std::vector<std::string> split_ws(std::string_view s);

// The pieces of s between the occurrences of sep, found left to right without
// overlap; bytes kept as they are; an empty sep gives {s}.
// split_on("a\n\nb", "\n\n") == {"a", "b"}; split_on("", "x") == {""}.
std::vector<std::string> split_on(std::string_view s, std::string_view sep);

// Lines without their breaks. Breaks: LF, VT, FF, CR, CR LF (one break), U+001C,
// U+001D, U+001E, U+0085, U+2028, U+2029. A final break adds no empty line:
// split_lines("a\r\nb\n") == {"a", "b"}; split_lines("") == {}.
std::vector<std::string> split_lines(std::string_view s);

// Length in code points, counted as to_u32 decodes (an ill-formed sequence is one).
std::size_t cp_len(std::string_view s);
// Code points [start, end) of the text, clamped to its length.
std::string cp_slice(std::string_view s, std::size_t start, std::size_t end);
// The first n code points.
std::string cp_prefix(std::string_view s, std::size_t n);
// Byte offset of code point index i (the size of s when i is past the end).
std::size_t cp_to_byte(std::string_view s, std::size_t i);
// Code point index of byte offset b.
std::size_t byte_to_cp(std::string_view s, std::size_t b);

// Length in UTF-16 code units (an astral code point counts two).
std::size_t utf16_len(std::string_view s);

// Full Unicode lower-casing: lower("\u0130") is "i\u0307" (two code points).
std::string lower(std::string_view s);

// True when s starts / ends with the given text.
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Items joined by sep: join({"a", "b"}, ", ") == "a, b".
std::string join(const std::vector<std::string>& items, std::string_view sep);

// Byte offset of the first occurrence of needle in s at or after byte from, or
// npos (also when from is past the end). An empty needle is found at from.
std::size_t find(std::string_view s, std::string_view needle, std::size_t from = 0);

// Number of occurrences of needle in s, found left to right without overlap;
// 0 for an empty needle. count("aaaa", "aa") == 2.
std::size_t count(std::string_view s, std::string_view needle);

// Every occurrence of from, found left to right without overlap, replaced by to;
// an empty from leaves s as it is. replace_all("a-b", "-", "--") == "a--b".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Names sorted by code point (byte order of UTF-8), stable.
std::vector<std::string> sorted(std::vector<std::string> names);

}  // namespace tessel::core

namespace tessel {
// An immutable set of names (absent tools, known ops); ordered by code point.
using NameSet = std::set<std::string>;
}  // namespace tessel
