// Internals shared by the core sources: UTF-8 decoding one code point at a time
// (every invalid, truncated, overlong or surrogate sequence read as U+FFFD),
// hexadecimal digits and the bracketed list writer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessel::core::detail {

inline constexpr char32_t REPLACEMENT = 0xFFFD;
inline constexpr char HEX[] = "0123456789abcdef";

// Appends open, each(item) for every item with ", " between, and close.
template <class Range, class F>
void append_joined(std::string& out, char open, const Range& items, char close, F&& each) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
  out.push_back(close);
}

// The first byte from p on that is not printable ASCII other than the quote and
// the backslash, or end: eight bytes at a time while eight are left (the bytes
// JSON strings hold as they are, and the writer writes as they are). Of the
// bytes the word test flags, the lowest is exact, though a borrow may flag
// bytes past it.
inline const char* plain_end(const char* p, const char* end) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - ONES * n) & ~w & HIGH; };
  const auto holds = [&](std::uint64_t w, unsigned char b) { return below(w ^ (ONES * b), 1); };
  for (std::uint64_t w; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    const std::uint64_t hit =
        (w & HIGH) | below(w, 0x20) | holds(w, '"') | holds(w, '\\') | holds(w, 0x7F);
    if (hit != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(hit)
                                                                 : std::countl_zero(hit);
      return p + bit / 8;
    }
  }
  while (p != end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
    ++p;
  }
  return p;
}

// Decodes the code point at byte i of s (i < s.size()) and sets len to the bytes
// it takes. An ill-formed sequence gives U+FFFD over its maximal valid prefix
// (at least one byte), the replacement practice Unicode recommends.
inline char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    len = 1;
    return REPLACEMENT;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      len = j - i;
      return REPLACEMENT;
    }
    const auto d = static_cast<unsigned char>(s[j]);
    if (d < lo || d > hi) {
      len = j - i;
      return REPLACEMENT;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = j - i;
  return cp;
}

// Whether the ill-formed sequence that decode_utf8 read at byte i of s (len bytes)
// is only cut off by the end of s: a sequence more bytes could still complete.
inline bool utf8_cut(std::string_view s, std::size_t i, std::size_t len) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t whole = c >= 0xF0 && c <= 0xF4   ? 4
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xC2 && c <= 0xDF ? 2
                                                     : 1;
  return i + len == s.size() && len < whole;
}

// Appends the UTF-8 form of c; surrogates and values above U+10FFFF become U+FFFD.
inline void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Appends s with every ill-formed sequence replaced by U+FFFD.
inline void append_sanitized(std::string& out, std::string_view s) {
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = decode_utf8(s, i, len);
    if (c == REPLACEMENT && !(len == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) {
      out.append(s, run, i - run);
      append_utf8(out, REPLACEMENT);
      run = i + len;
    }
    i += len;
  }
  out.append(s, run, s.size() - run);
}

// Appends s escaped as inside a quoted literal: backslash and `quote` (none when
// 0) escaped, \t \n \r, and \xNN, \uNNNN or \UNNNNNNNN for other non-printable
// characters, so the result is one line. Defined in format.cpp.
void append_escaped(std::string& out, std::string_view s, char quote);

}  // namespace tessel::core::detail
