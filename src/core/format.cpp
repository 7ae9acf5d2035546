// Values in messages: quoting, literal and text forms, seconds, counts, digests.
#include "core/format.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/errors.hpp"
#include "core/internal.hpp"

namespace tessel::core {

namespace {

using detail::HEX;

// Builds message text by appending to one output string. The literal form recurses through
// append_literal, which sends strings and object keys to quote and floats to append_float; quote
// picks the delimiter, and append_escaped then decodes the text one code point at a time and
// escapes what is not printable. The float and escape writers sit in detail, so other core sources
// can append without a temporary string. Seconds, counts and digests have small formatters of
// their own that do not use the literal path.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(v >> shift) & 0xF]);
}

bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_literal(std::string& out, const Json& v);

}  // namespace

namespace detail {

// Appends the shortest round-trip form of a finite or non-finite float.
void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 17, so both buffers have room to spare.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e±XX": split into sign, digits and decimal exponent.
  const std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped, while a minus is left for it to read:
  // "1e+16" gives 16 and "1e-05" gives -5.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  // Exponents from -4 to 15 are written out in positional form, the rest with an exponent. 0.0001
  // has exponent -4 and becomes "0." plus three zeros plus "1"; 0.00001 becomes "1e-05", its
  // exponent padded to two digits.
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, er.ptr);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else {
    const auto int_digits = static_cast<std::size_t>(exp) + 1;
    // With no fraction digits left, zeros fill up to the decimal point and ".0" marks the value as
    // a float: 1500 has digits "15" and four integer places, giving "1500.0". For 12.5 the digits
    // "125" split after two places.
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
      out += ".0";
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  }
}

}  // namespace detail

namespace detail {

void append_escaped(std::string& out, std::string_view s, char quote) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // decode_utf8 sets len to at least 1, so the loop always advances. Ill-formed bytes arrive as
    // U+FFFD, which is printable and is written as that character.
    const char32_t c = decode_utf8(s, i, len);
    // Comes before the printable test, since backslash and quotes are printable too. With quote 0
    // both kinds of quote pass unescaped, but a backslash is still doubled.
    if (c == '\\' || (quote != 0 && c == static_cast<char32_t>(quote))) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (printable(c)) {
      append_utf8(out, c);
    } else if (c < 0x100) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      append_hex(out, c, 4);
    } else {
      out += "\\U";
      append_hex(out, c, 8);
    }
  }
}

}  // namespace detail

std::string quote(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // When the text holds both kinds, single quotes win and only the inner single quotes are
  // escaped: it's "x" becomes 'it\'s "x"'.
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  detail::append_escaped(out, s, q);
  out.push_back(q);
  return out;
}

std::string list_value(const std::vector<std::string>& items) {
  std::string out;
  detail::append_joined(out, '[', items, ']', [&](const std::string& item) { out += quote(item); });
  return out;
}

namespace {

void append_literal(std::string& out, const Json& v) {
  char buf[24];
  switch (v.type()) {
    case Json::value_t::string:
      out += quote(v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      detail::append_float(out, v.get<double>());
      return;
    case Json::value_t::array:
      detail::append_joined(out, '[', v, ']', [&](const Json& item) { append_literal(out, item); });
      return;
    case Json::value_t::object:
      detail::append_joined(out, '{', v.items(), '}', [&](const auto& member) {
        out += quote(member.key());
        out += ": ";
        append_literal(out, member.value());
      });
      return;
    default:
      out += "None";
      return;
  }
}

}  // namespace

std::string literal(const Json& v) {
  std::string out;
  append_literal(out, v);
  return out;
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return literal(v);
}

std::string float_repr(double x) {
  std::string out;
  detail::append_float(out, x);
  return out;
}

std::string format_seconds(double seconds) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%g", seconds);
  return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::string thousands(std::int64_t n) {
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64 would
  // overflow; its magnitude, 9223372036854775808, fits in uint64.
  std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, mag);
  const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (n < 0) out.push_back('-');
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 4000 that is at i
    // = 1, with three left. The test on i keeps 123456 from starting with a comma.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any result but 1 means failure, so it throws instead of returning hex of an unfilled buffer.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest failed");
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) append_hex(out, md[i], 2);
  return out;
}

}  // namespace tessel::core
