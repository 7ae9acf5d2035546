// How the compact JSON writer spells a character: the bytes it writes as they
// are, and the escape of every other one, in the plain form or escaped once more
// (the inside of a JSON string, as an answer carries a result's text). Internal
// to core: the writer and the reader of kept texts share it, so that both spell
// every character alike. An output is anything with append(string_view) and
// push_back(char).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/internal.hpp"

namespace tessel::core::detail {

// Written as they are: printable ASCII but the quote and the backslash.
inline constexpr auto WRITTEN_AS_IS = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x7F; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// The quote and the backslash as the text holds them, or escaped once more.
template <bool Escaped>
struct Marks {
  static constexpr std::string_view quote = Escaped ? "\\\"" : "\"";
  static constexpr std::string_view backslash = Escaped ? "\\\\" : "\\";
};

template <bool Escaped, class Out>
void put_hex4(Out& out, unsigned v) {
  constexpr std::size_t mark = Marks<Escaped>::backslash.size();
  char esc[mark + 5];
  Marks<Escaped>::backslash.copy(esc, mark);
  esc[mark] = 'u';
  for (std::size_t i = 0; i < 4; ++i) esc[mark + 1 + i] = HEX[(v >> (12 - 4 * i)) & 0xF];
  out.append(std::string_view(esc, mark + 5));
}

// The writer's form of code point c: itself when WRITTEN_AS_IS; \" \\ \b \f \n
// \r \t; \u00XX for other controls and DEL; \uXXXX, and a surrogate pair above
// U+FFFF, for the rest. put_char<false>(out, U+00E9) appends \u00e9.
template <bool Escaped, class Out>
void put_char(Out& out, char32_t c) {
  if (c < 0x80 && WRITTEN_AS_IS[c]) {
    out.push_back(static_cast<char>(c));
    return;
  }
  if (c > 0xFFFF) {
    const char32_t v = c - 0x10000;
    put_hex4<Escaped>(out, 0xD800 + (v >> 10));
    put_hex4<Escaped>(out, 0xDC00 + (v & 0x3FF));
    return;
  }
  std::string_view second;
  switch (c) {
    case '"':
      second = Marks<Escaped>::quote;
      break;
    case '\\':
      second = Marks<Escaped>::backslash;
      break;
    case '\b':
      second = "b";
      break;
    case '\f':
      second = "f";
      break;
    case '\n':
      second = "n";
      break;
    case '\r':
      second = "r";
      break;
    case '\t':
      second = "t";
      break;
    default:
      put_hex4<Escaped>(out, static_cast<unsigned>(c));
      return;
  }
  out.append(Marks<Escaped>::backslash);
  out.append(second);
}

// The inside of the writer's string literal of UTF-8 text s (an ill-formed
// sequence as U+FFFD).
template <bool Escaped, class Out>
void put_chars(Out& out, std::string_view s) {
  const char* const end = s.data() + s.size();
  const char* p = s.data();
  while (p != end) {
    const char* const run = p;
    p = plain_end(p, end);
    if (p != run) out.append(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) return;
    std::size_t len = 1;
    const auto at = static_cast<std::size_t>(p - s.data());
    const auto b = static_cast<unsigned char>(*p);
    put_char<Escaped>(out, b < 0x80 ? char32_t{b} : decode_utf8(s, at, len));
    p += len;
  }
}

}  // namespace tessel::core::detail
