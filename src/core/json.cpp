// JSON values: truthiness, number conversion, the compact and manifest writers.
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/internal.hpp"
#include "core/text.hpp"

namespace tessel::core {

namespace {

using detail::HEX;

std::string_view type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "flag";
    default:
      return "number";
  }
}

void append_u_escape(std::string& out, unsigned v) {
  const char esc[6] = {
      '\\', 'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF], HEX[v & 0xF]};
  out.append(esc, 6);
}

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7F; ++b) plain[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return plain;
}();

// End of the run of plain bytes that starts at i, eight bytes at a time.
std::size_t plain_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  // Nonzero when some byte of w is below n (n <= 0x80).
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - ONES * n) & ~w & HIGH; };
  const auto holds = [&](std::uint64_t w, unsigned char b) { return below(w ^ (ONES * b), 1); };
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if ((w & HIGH) | below(w, 0x20) | holds(w, '"') | holds(w, '\\') | holds(w, 0x7F)) break;
  }
  while (i < s.size() && PLAIN[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0, i = 0;
  while ((i = plain_end(s, i)) < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    out.append(s, run, i - run);
    std::size_t len = 1;
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_u_escape(out, b);
      }
    } else {
      const char32_t c = detail::decode_utf8(s, i, len);
      if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, c);
      }
    }
    i += len;
    run = i;
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

void append_number(std::string& out, const Json& v) {
  char buf[24];
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_unsigned()) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else {
    const double x = v.get<double>();
    if (std::isnan(x))
      out += "NaN";
    else if (std::isinf(x))
      out += x < 0 ? "-Infinity" : "Infinity";
    else
      detail::append_float(out, x);
  }
}

// Hands `out` on between two values once it holds `piece` bytes.
struct Spill {
  std::size_t piece = SIZE_MAX;
  const std::function<void(std::string&)>* to = nullptr;
  void operator()(std::string& out) const {
    if (out.size() >= piece) (*to)(out);
  }
};

void append_compact(std::string& out, const Json& v, const Spill& spill = {}) {
  switch (v.type()) {
    case Json::value_t::object:
      detail::append_joined(out, '{', v.items(), '}', [&](const auto& member) {
        append_string(out, member.key());
        out += ": ";
        append_compact(out, member.value(), spill);
        spill(out);
      });
      return;
    case Json::value_t::array:
      detail::append_joined(out, '[', v, ']', [&](const Json& item) {
        append_compact(out, item, spill);
        spill(out);
      });
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, v);
      return;
    case Json::value_t::binary:
      detail::append_joined(out, '[', v.get_binary(), ']',
                            [&](std::uint8_t byte) { out += std::to_string(byte); });
      return;
    default:
      out += "null";
      return;
  }
}

void append_manifest(std::string& out, const Json& v, std::size_t indent) {
  if (v.is_object() && !v.empty()) {
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ",\n";
      out.append(indent + 2, ' ');
      append_string(out, members[i].first);
      out += ": ";
      append_manifest(out, *members[i].second, indent + 2);
    }
    out.push_back('\n');
    out.append(indent, ' ');
    out.push_back('}');
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      append_manifest(out, item, indent + 2);
    }
    out.push_back('\n');
    out.append(indent, ' ');
    out.push_back(']');
  } else {
    append_compact(out, v);
  }
}

}  // namespace

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
    default:
      return false;
  }
}

namespace {

constexpr std::int64_t INT_MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

// to_int; with clamp, a whole number past the int64 range gives the nearest bound.
std::int64_t int_value(const Json& v, bool clamp) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT_MAX64)) return static_cast<std::int64_t>(u);
      if (clamp) return INT_MAX64;
      throw ValueError("integer out of range: " + literal(v));
    }
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
      const double t = std::trunc(x);
      // 2^63 is exact as a double; anything at or past it does not fit.
      if (t < 9223372036854775808.0 && t >= -9223372036854775808.0)
        return static_cast<std::int64_t>(t);
      if (clamp) return t > 0 ? INT_MAX64 : INT_MIN64;
      throw ValueError("integer out of range: " + literal(v));
    }
    case Json::value_t::string: {
      const std::string& raw = v.get_ref<const std::string&>();
      const std::string s = strip(raw);
      std::string_view digits = s;
      const bool neg = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
      std::uint64_t mag = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      const bool all = !digits.empty() && r.ptr == digits.data() + digits.size() &&
                       digits.front() >= '0' && digits.front() <= '9';
      if (!all || r.ec == std::errc::invalid_argument)
        throw ValueError("invalid integer: " + quote(raw));
      const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
      if (r.ec == std::errc::result_out_of_range || mag > limit) {
        if (clamp) return neg ? INT_MIN64 : INT_MAX64;
        throw ValueError("integer out of range: " + quote(raw));
      }
      return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    }
    default:
      throw TypeError("expected a number or a text, got " + std::string(type_word(v)));
  }
}

}  // namespace

std::int64_t to_int(const Json& v) { return int_value(v, false); }

std::int64_t to_int_clamped(const Json& v) { return int_value(v, true); }

double to_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string: {
      const std::string& raw = v.get_ref<const std::string&>();
      const std::string s = strip(raw);
      std::string_view body = s;
      const bool neg = !body.empty() && body.front() == '-';
      if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
      const std::string word = lower(body);
      if (word == "inf" || word == "infinity")
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
      if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
      const bool starts_ok =
          !body.empty() && ((body.front() >= '0' && body.front() <= '9') || body.front() == '.');
      double x = 0;
      const auto r =
          std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::general);
      if (!starts_ok || r.ec == std::errc::invalid_argument || r.ptr != body.data() + body.size())
        throw ValueError("invalid number: " + quote(raw));
      if (r.ec == std::errc::result_out_of_range)
        x = std::strtod(std::string(body).c_str(), nullptr);
      return neg ? -x : x;
    }
    default:
      throw TypeError("expected a number or a text, got " + std::string(type_word(v)));
  }
}

std::string json_text(const Json& v) {
  std::string out;
  out.reserve(256);
  append_compact(out, v);
  return out;
}

void append_json_text(std::string& out, const Json& v) { append_compact(out, v); }

void append_json_text(std::string& out, const Json& v, std::size_t piece,
                      const std::function<void(std::string&)>& spill) {
  append_compact(out, v, Spill{piece, &spill});
}

std::string manifest_text(const Json& v) {
  std::string out;
  out.reserve(256);
  append_manifest(out, v, 0);
  out.push_back('\n');
  return out;
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

}  // namespace tessel::core
