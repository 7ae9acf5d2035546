// Text semantics: UTF-8 with replacement, whitespace, lines, code-point cuts,
// lower-casing and substring search.
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

#include "core/internal.hpp"

namespace tessel::core {

using detail::decode_utf8;

// Each code point takes at least one byte, so the byte count is enough to reserve. decode_utf8
// reports through len how many bytes it read, which is the step of this and every similar loop
// here.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) out.push_back(decode_utf8(s, i, len));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) detail::append_utf8(out, c);
  return out;
}

std::string to_utf8(char32_t c) {
  std::string out;
  detail::append_utf8(out, c);
  return out;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  detail::append_sanitized(out, s);
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      len = 1;
      continue;
    }
    // A decoded U+FFFD is ambiguous: it stands for an ill-formed sequence, but the text may also
    // hold that character itself. Only the three bytes EF BF BD read as one character count as the
    // genuine one.
    if (decode_utf8(s, i, len) == detail::REPLACEMENT &&
        !(len == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0))
      return false;
  }
  return true;
}

bool is_space(char32_t c) {
  // The branch ends at U+0020, so the open-ended second test covers just U+001C to U+0020.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Byte range of s without the code points that `drop` accepts at the chosen ends.
template <class Drop>
std::string_view trim(std::string_view s, bool left, bool right, Drop drop) {
  // One forward pass, because UTF-8 is decoded from the front: begin stays at the first kept code
  // point, while end moves past each kept one. For "//a/b/" without "/", "a" sets begin to 2 and
  // "b" leaves end at 5, which gives "a/b"; the inner "/" stays. The result is a view into s.
  std::size_t begin = 0, end = s.size();
  bool seen = false;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!drop(decode_utf8(s, i, len))) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
  }
  if (!seen) return {};
  return s.substr(left ? begin : 0, (right ? end : s.size()) - (left ? begin : 0));
}

std::string_view trim(std::string_view s, bool left, bool right) {
  return trim(s, left, right, is_space);
}

// Ill-formed bytes in chars decode to U+FFFD, so they drop ill-formed sequences of s as well as a
// real U+FFFD.
std::string_view trim(std::string_view s, bool left, bool right, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return trim(s, left, right, [&set](char32_t c) { return set.find(c) != std::u32string::npos; });
}

bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string strip(std::string_view s) { return sanitize_utf8(trim(s, true, true)); }
std::string lstrip(std::string_view s) { return sanitize_utf8(trim(s, true, false)); }
std::string rstrip(std::string_view s) { return sanitize_utf8(trim(s, false, true)); }
std::string strip(std::string_view s, std::string_view chars) {
  return sanitize_utf8(trim(s, true, true, chars));
}
std::string lstrip(std::string_view s, std::string_view chars) {
  return sanitize_utf8(trim(s, true, false, chars));
}
std::string rstrip(std::string_view s, std::string_view chars) {
  return sanitize_utf8(trim(s, false, true, chars));
}

bool is_blank(std::string_view s) {
  BlankScan scan;
  scan.feed(s);
  return scan.blank();
}

// A character that is not whitespace settles the answer, and later pieces are then ignored. Until
// then cut_ carries an unfinished character from one piece to the next, and blank() is false while
// it holds one.
void BlankScan::feed(std::string_view piece) {
  if (!blank_) return;
  if (!cut_.empty()) {
    // Complete the character the last piece ended inside (at most 4 bytes).
    const std::size_t had = cut_.size();
    cut_.append(piece.substr(0, 4 - had));
    std::size_t len = 0;
    const char32_t c = decode_utf8(cut_, 0, len);
    if (detail::utf8_cut(cut_, 0, len)) return;  // still cut: the piece was too short
    cut_.clear();
    if (!is_space(c)) {
      blank_ = false;
      return;
    }
    // Only the bytes taken from this piece are skipped. With U+3000 (E3 80 80) split after E3, had
    // is 1 and len is 3, so two bytes go; a fourth byte borrowed for the decoding stays in piece
    // and is read below.
    piece.remove_prefix(len - had);
  }
  for (std::size_t i = 0, len = 0; i < piece.size(); i += len) {
    const char32_t c = decode_utf8(piece, i, len);
    // A character cut off by the end of the piece also decodes to U+FFFD, so this test must come
    // before the whitespace test, which would settle the text as not blank.
    if (c == detail::REPLACEMENT && detail::utf8_cut(piece, i, len)) {
      cut_ = piece.substr(i);
      return;
    }
    if (!is_space(c)) {
      blank_ = false;
      return;
    }
  }
}

// start is the byte where the current word began, or npos between words; that is why a run of
// whitespace closes one word and adds no empty item.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  for (std::size_t len = 0; i < s.size(); i += len) {
    const bool space = is_space(decode_utf8(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(sanitize_utf8(s.substr(start, i - start)));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) out.push_back(sanitize_utf8(s.substr(start)));
  return out;
}

std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {std::string(s)};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t hit; (hit = find(s, sep, start)) != std::string_view::npos;
       start = hit + sep.size()) {
    pieces.emplace_back(s.substr(start, hit - start));
  }
  // The rest after the last hit is added even when empty, so n hits give n + 1 pieces and join
  // with the same sep restores s.
  pieces.emplace_back(s.substr(start));
  return pieces;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  for (std::size_t len = 0; i < s.size(); i += len) {
    const char32_t c = decode_utf8(s, i, len);
    if (!is_line_break(c)) continue;
    out.push_back(sanitize_utf8(s.substr(start, i - start)));
    // Widening the step takes CR LF as one break. In "a\r\nb\n" the CR at byte 1 gets len 2, so
    // the next line starts at byte 3; the final LF puts start at 5, the size of s, and no empty
    // line follows.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++len;
    start = i + len;
  }
  if (start < s.size()) out.push_back(sanitize_utf8(s.substr(start)));
  return out;
}

std::size_t cp_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len, ++n) decode_utf8(s, i, len);
  return n;
}

std::size_t cp_to_byte(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0, len = 0; i < s.size() && n < index; i += len, ++n) decode_utf8(s, i, len);
  return i;
}

// An offset inside a character counts that character too: in a text that starts with a two-byte
// character, b = 1 gives 1, as b = 2 does.
std::size_t byte_to_cp(std::string_view s, std::size_t b) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size() && i < b; i += len, ++n) decode_utf8(s, i, len);
  return n;
}

// The second count starts at b, already a character boundary, so the part before it is not decoded
// again. A start past the end makes b the size of s and the slice empty. The guard on end also
// keeps end - start from wrapping around.
std::string cp_slice(std::string_view s, std::size_t start, std::size_t end) {
  if (end <= start) return {};
  const std::size_t b = cp_to_byte(s, start);
  const std::size_t e = b + cp_to_byte(s.substr(b), end - start);
  return sanitize_utf8(s.substr(b, e - b));
}

std::string cp_prefix(std::string_view s, std::size_t n) { return cp_slice(s, 0, n); }

std::size_t utf16_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    n += decode_utf8(s, i, len) > 0xFFFF ? 2u : 1u;
  return n;
}

// Pure ASCII text is lowered byte by byte without ICU. Other text goes through UTF-16, the form
// u_strToLower works on, and back to UTF-8.
std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU's strict conversion reports an error on ill-formed UTF-8, so the text is sanitized first.
  const std::string clean = sanitize_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // A first call without a buffer only measures the result. It leaves a buffer-overflow code in
  // err, which must be reset, because ICU functions do nothing when they are handed a failure
  // code.
  u_strFromUTF8(nullptr, 0, &n16, clean.data(), static_cast<int32_t>(clean.size()), &err);
  std::u16string src(static_cast<std::size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), n16, nullptr, clean.data(), static_cast<int32_t>(clean.size()), &err);
  // Full case mapping can grow the text (U+0130 gives two code points).
  std::u16string low(src.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  // The empty locale name is ICU's root locale, so the result does not depend on the locale the
  // process runs in, such as Turkish with its dotless i.
  const int32_t nl = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(),
                                  static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return clean;
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, low.data(), nl, &err);
  std::string out(static_cast<std::size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, low.data(), nl, &err);
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The offset found counts from the start of s, not from `from`, so callers can pass it back, moved
// past the needle, to go on searching.
std::size_t find(std::string_view s, std::string_view needle, std::size_t from) {
  if (from > s.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (s.size() - from < needle.size()) return std::string_view::npos;  // memmem wants non-null
  const void* hit = ::memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
             : std::string_view::npos;
}

std::size_t count(std::string_view s, std::string_view needle) {
  // Without this guard an empty needle would be found at the same place forever, as the search
  // moves on by the needle's size.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = find(s, needle); at != std::string_view::npos;
       at = find(s, needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The search runs over s and not over out, so inserted text is never matched again: "-" can become
// "--" without looping. An empty from has to leave early, since pos would not advance.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = find(s, from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  // std::string compares as unsigned bytes, which is code-point order for UTF-8.
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace tessel::core
