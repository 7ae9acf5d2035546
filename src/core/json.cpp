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

// Where the writer's text goes: appended to a string, or only counted.
struct Count {
  std::size_t n = 0;
};
void put(std::string& out, std::string_view s) { out.append(s); }
void put(std::string& out, char c) { out.push_back(c); }
void put(Count& out, std::string_view s) { out.n += s.size(); }
void put(Count& out, char) { ++out.n; }

// The text as it is, or escaped again as the inside of a JSON string: then
// each quote of it is written \" and each backslash \\.
template <bool Escaped>
struct Marks {
  static constexpr std::string_view quote = Escaped ? "\\\"" : "\"";
  static constexpr std::string_view backslash = Escaped ? "\\\\" : "\\";
};

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x7F; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// Hands the text on between two values once it holds `piece` bytes; false
// when the receiver stops the writing.
struct Spill {
  std::size_t piece = SIZE_MAX;
  const JsonSpill* to = nullptr;
  bool operator()(std::string& out) const { return out.size() < piece || (*to)(out); }
  bool operator()(Count&) const { return true; }
};

// The compact writer over one output and one form, in one pass.
template <bool Escaped, class Out>
class Writer {
  using M = Marks<Escaped>;

 public:
  explicit Writer(Out& out, Spill spill = {}) : out_(out), spill_(spill) {}

  // False when the spill stopped it.
  bool value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        put(out_, '{');
        bool first = true;
        for (const auto& [key, member] : *v.get_ptr<const Json::object_t*>()) {
          if (!first) put(out_, ", ");
          first = false;
          string(key);
          put(out_, ": ");
          if (!value(member) || !spill_(out_)) return false;
        }
        put(out_, '}');
        return true;
      }
      case Json::value_t::array: {
        put(out_, '[');
        bool first = true;
        for (const Json& item : *v.get_ptr<const Json::array_t*>()) {
          if (!first) put(out_, ", ");
          first = false;
          if (!value(item) || !spill_(out_)) return false;
        }
        put(out_, ']');
        return true;
      }
      case Json::value_t::string:
        string(*v.get_ptr<const std::string*>());
        return true;
      case Json::value_t::boolean:
        put(out_, v.get<bool>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        number(v);
        return true;
      case Json::value_t::binary: {
        put(out_, '[');
        bool first = true;
        for (const std::uint8_t byte : v.get_binary()) {
          if (!first) put(out_, ", ");
          first = false;
          char buf[4];
          put(out_, std::string_view(buf, static_cast<std::size_t>(
                                              std::to_chars(buf, buf + 4, byte).ptr - buf)));
        }
        put(out_, ']');
        return true;
      }
      default:
        put(out_, "null");
        return true;
    }
  }

  void string(std::string_view s) {
    put(out_, M::quote);
    std::size_t run = 0, i = 0;
    while ((i = plain_end(s, i)) < s.size()) {
      put(out_, s.substr(run, i - run));
      const auto b = static_cast<unsigned char>(s[i]);
      std::size_t len = 1;
      if (b < 0x80) {
        escape(b);
      } else {
        const char32_t c = detail::decode_utf8(s, i, len);
        if (c > 0xFFFF) {
          const char32_t v = c - 0x10000;
          u_escape(0xD800 + (v >> 10));
          u_escape(0xDC00 + (v & 0x3FF));
        } else {
          u_escape(c);
        }
      }
      i += len;
      run = i;
    }
    put(out_, s.substr(run));
    put(out_, M::quote);
  }

 private:
  // End of the run of plain bytes that starts at i.
  static std::size_t plain_end(std::string_view s, std::size_t i) {
    const char* p = detail::skip_plain_words(s.data() + i, s.data() + s.size());
    while (p != s.data() + s.size() && PLAIN[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<std::size_t>(p - s.data());
  }

  // An ASCII byte that is not plain.
  void escape(unsigned char b) {
    put(out_, M::backslash);
    switch (b) {
      case '"':
        return put(out_, M::quote);
      case '\\':
        return put(out_, M::backslash);
      case '\b':
        return put(out_, 'b');
      case '\f':
        return put(out_, 'f');
      case '\n':
        return put(out_, 'n');
      case '\r':
        return put(out_, 'r');
      case '\t':
        return put(out_, 't');
      default:
        return hex4(b);
    }
  }
  void u_escape(char32_t v) {
    put(out_, M::backslash);
    hex4(static_cast<unsigned>(v));
  }
  void hex4(unsigned v) {
    const char esc[5] = {'u', HEX[(v >> 12) & 0xF], HEX[(v >> 8) & 0xF], HEX[(v >> 4) & 0xF],
                         HEX[v & 0xF]};
    put(out_, std::string_view(esc, 5));
  }

  void number(const Json& v) {
    char buf[24];
    std::to_chars_result r{buf, {}};
    if (v.is_number_unsigned()) {
      r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    } else {
      const double x = v.get<double>();
      if (std::isnan(x)) return put(out_, "NaN");
      if (std::isinf(x)) return put(out_, x < 0 ? "-Infinity" : "Infinity");
      if constexpr (std::is_same_v<Out, std::string>) {
        return detail::append_float(out_, x);
      } else {
        std::string text;  // short: no allocation
        detail::append_float(text, x);
        return put(out_, text);
      }
    }
    put(out_, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }

  Out& out_;
  Spill spill_;
};

void append_compact(std::string& out, const Json& v) { Writer<false, std::string>(out).value(v); }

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
      Writer<false, std::string>(out).string(members[i].first);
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

void append_escaped_json_text(std::string& out, const Json& v) {
  Writer<true, std::string>(out).value(v);
}

bool append_escaped_json_text(std::string& out, const Json& v, std::size_t piece,
                              const JsonSpill& spill) {
  return Writer<true, std::string>(out, Spill{piece, &spill}).value(v);
}

std::size_t escaped_json_text_size(const Json& v) {
  Count count;
  Writer<true, Count>(count).value(v);
  return count.n;
}

void free_json(Json& v) noexcept {
  if (auto* items = v.get_ptr<Json::array_t*>()) {
    for (Json& item : *items) free_json(item);
    items->clear();
  } else if (auto* members = v.get_ptr<Json::object_t*>()) {
    for (auto& member : *members) free_json(member.second);
    members->clear();
  }
  v = nullptr;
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
  Writer<false, std::string>(out).string(s);
  return out;
}

}  // namespace tessel::core
