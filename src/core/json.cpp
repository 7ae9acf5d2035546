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
#include "core/json_escape.hpp"
#include "core/json_kept.hpp"
#include "core/text.hpp"

namespace tessel::core {

namespace {

using detail::HEX;

// Converts Json values to text and to numbers. One recursive Writer serves the compact form, plain
// or escaped, over a string, a kept text or a mere counter, and the manifest writer adds sorted
// keys and indentation around it. A kept value is a binary node with the KEPT_TEXT subtype that
// holds a list or object as already escaped JSON text, so the writer and the type and truth tests
// check for it before treating a binary as bytes. The number conversions share one pattern: flags,
// numbers and stripped text are accepted, unusable content throws ValueError and other types throw
// TypeError.
std::string_view type_word(const Json& v) {
  if (is_kept(v)) return kept_text(v).front() == '[' ? "list" : "object";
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

// Where the writer's text goes: appended to a string or to the bytes of a kept
// text, or only counted.
struct Count {
  // Offers the same append and push_back as a string, so the size comes from the very code that
  // writes the text and cannot drift from it.
  std::size_t n = 0;
  void append(std::string_view s) { n += s.size(); }
  void push_back(char) { ++n; }
};
using detail::Marks;
using detail::json_reader::KeptSink;

// Hands the text on between two values once it holds `piece` bytes; false
// when the receiver stops the writing.
struct Spill {
  // With this default no string reaches the threshold, so the null receiver below is never called.
  std::size_t piece = SIZE_MAX;
  const JsonSpill* to = nullptr;
  // The piece is a threshold, not a maximum: a string value is written whole before the test, so a
  // 5,000-byte string goes out in one hand-over even with a piece of 100. A receiver that leaves
  // the text in place is called again after the next value.
  bool operator()(std::string& out) const { return out.size() < piece || (*to)(out); }
  // A count or a kept text is not handed on.
  template <class Out>
  bool operator()(Out&) const {
    return true;
  }
};

// The compact writer over one output and one form, in one pass.
template <bool Escaped, class Out>
class Writer {
  using M = Marks<Escaped>;

 public:
  explicit Writer(Out& out, Spill spill = {}) : out_(out), spill_(spill) {}

  // False when the spill stopped it.
  bool value(const Json& v) {
    // Recursion goes as deep as the value is nested. A false from any level returns through all of
    // them at once, leaving the open brackets unclosed, so the text written so far is then only a
    // prefix.
    switch (v.type()) {
      case Json::value_t::object: {
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member] : *v.get_ptr<const Json::object_t*>()) {
          if (!first) out_.append(", ");
          first = false;
          string(key);
          out_.append(": ");
          // The spill is asked after each member, the last one included, so the closing brace is
          // always written after the last hand-over and stays in the output.
          if (!value(member) || !spill_(out_)) return false;
        }
        out_.push_back('}');
        return true;
      }
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const Json& item : *v.get_ptr<const Json::array_t*>()) {
          if (!first) out_.append(", ");
          first = false;
          if (!value(item) || !spill_(out_)) return false;
        }
        out_.push_back(']');
        return true;
      }
      case Json::value_t::string:
        string(*v.get_ptr<const std::string*>());
        return true;
      case Json::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        number(v);
        return true;
      case Json::value_t::binary: {
        // Must come before the byte list below, which would otherwise print the kept JSON text as
        // numbers. An untagged binary holding the bytes 1 and 255 gives [1, 255].
        if (is_kept(v)) return kept(kept_text(v));
        out_.push_back('[');
        bool first = true;
        for (const std::uint8_t byte : v.get_binary()) {
          if (!first) out_.append(", ");
          first = false;
          char buf[16];  // room for the sinks' fixed moves
          out_.append(std::string_view(
              buf, static_cast<std::size_t>(std::to_chars(buf, buf + 4, byte).ptr - buf)));
        }
        out_.push_back(']');
        return true;
      }
      default:
        out_.append("null");
        return true;
    }
  }

  void string(std::string_view s) {
    out_.append(M::quote);
    chars(s);
    out_.append(M::quote);
  }

  // The inside of the string literal of s.
  void chars(std::string_view s) { detail::put_chars<Escaped>(out_, s); }

 private:
  // A kept value's bytes, which are its escaped text: as they are, in slices
  // the spill may take as they come, or without the backslashes they add.
  bool kept(std::string_view bytes) {
    if constexpr (!Escaped) {
      detail::json_reader::put_unescaped(out_, bytes);
    } else if constexpr (std::is_same_v<Out, Count>) {
      // The stored bytes are already in escaped form, so their count is the answer without a scan.
      out_.n += bytes.size();
    } else {
      constexpr std::size_t SLICE = std::size_t{64} << 10;
      // Slicing lets the spill drain a large kept text in steps of 64 KiB: 150,000 bytes go as
      // 65,536, 65,536 and 18,928. The cuts fall at fixed byte offsets, so a piece may end inside
      // a character or an escape and only the joined pieces are whole.
      for (std::size_t at = 0; at < bytes.size(); at += SLICE) {
        out_.append(bytes.substr(at, SLICE));
        if (!spill_(out_)) return false;
      }
    }
    return true;
  }

  void number(const Json& v) {
    char buf[24];
    std::to_chars_result r{buf, {}};
    // Unsigned has to be tested first, since is_number_integer is also true for unsigned values,
    // and those above the int64 maximum would then turn negative.
    if (v.is_number_unsigned()) {
      r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    } else {
      const double x = v.get<double>();
      // Handled here because append_float would spell these nan and inf, the message form.
      if (std::isnan(x) || std::isinf(x)) {
        out_.append(std::isnan(x) ? "NaN" : x < 0 ? "-Infinity" : "Infinity");
      } else if constexpr (std::is_same_v<Out, std::string>) {
        detail::append_float(out_, x);
      } else {
        std::string text;  // short: no allocation
        detail::append_float(text, x);
        out_.append(text);
      }
      return;
    }
    out_.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }

  Out& out_;
  Spill spill_;
};

// The default spill never stops the writing, so the result needs no check.
void append_compact(std::string& out, const Json& v) { Writer<false, std::string>(out).value(v); }

// The indent is that of the line the value starts on: children go two spaces deeper and the
// closing bracket returns to it. Empty containers and scalars take the compact branch, and so does
// a kept value, which is neither object nor array here and stays on one line.
void append_manifest(std::string& out, const Json& v, std::size_t indent) {
  if (v.is_object() && !v.empty()) {
    // Holds views and pointers into v, so sorting copies no member; v must not change meanwhile.
    // Keys compare as bytes, which for UTF-8 is code point order.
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

// Built once at the first call and then shared, so callers can hold the reference for the life of
// the process.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// Works for a value of any type, because get_ptr gives null when it is not binary. A binary
// without the subtype counts as plain bytes.
bool is_kept(const Json& v) {
  const auto* bytes = v.get_ptr<const Json::binary_t*>();
  return bytes != nullptr && bytes->has_subtype() && bytes->subtype() == KEPT_TEXT;
}

// Call only when is_kept holds: the pointer is not checked. The view points into v and ends with
// it.
std::string_view kept_text(const Json& v) {
  const Json::binary_t& bytes = *v.get_ptr<const Json::binary_t*>();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text must be the escaped form of a list or object and not empty: the escaped writer copies
// it unchanged, and type_word reads its first byte to tell "[" from an object.
Json kept_value(Json::binary_t::container_type text) {
  return Json::binary(std::move(text), KEPT_TEXT);
}

namespace detail::json_reader {

void append_json_value(KeptSink& out, const Json& v) { Writer<false, KeptSink>(out).value(v); }

}  // namespace detail::json_reader

bool truthy(const Json& v) {
  if (is_kept(v)) return kept_text(v).size() > 2;  // "[]" and "{}" are empty
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from zero and so counts as true, while -0.0 counts as false.
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      // Only the length matters, so the texts "0" and "false" are true.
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
      // NaN and infinity throw even when clamping, as neither is a whole number with a nearest
      // bound. Other floats are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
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
      // from_chars takes no sign for an unsigned target, so one is removed by hand; a second sign
      // then fails the digit test. " -12 " is stripped, read as 12 and negated.
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
      std::uint64_t mag = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      // The whole text must be digits: "12.5" stops at the point and is refused. On overflow
      // from_chars still moves past all the digits, so an overlong number passes here and reaches
      // the range test.
      const bool all = !digits.empty() && r.ptr == digits.data() + digits.size() &&
                       digits.front() >= '0' && digits.front() <= '9';
      if (!all || r.ec == std::errc::invalid_argument)
        throw ValueError("invalid integer: " + quote(raw));
      // The negative side reaches one further, so "-9223372036854775808" is accepted while the
      // same digits without the sign are out of range.
      const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
      if (r.ec == std::errc::result_out_of_range || mag > limit) {
        if (clamp) return neg ? INT_MIN64 : INT_MAX64;
        throw ValueError("integer out of range: " + quote(raw));
      }
      // Negating as unsigned avoids signed overflow for a magnitude of 2^63, which wraps to
      // exactly the int64 minimum.
      return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    }
    default:
      throw TypeError("expected a number or a text, got " + std::string(type_word(v)));
  }
}

}  // namespace

std::int64_t to_int(const Json& v) { return int_value(v, false); }

// Differs from to_int only for whole numbers out of range: the float 1e20 gives
// 9223372036854775807 here and throws there. Malformed text still throws.
std::int64_t to_int_clamped(const Json& v) { return int_value(v, true); }

double to_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers beyond 2^53 may be rounded to the nearest double.
      return v.get<double>();
    case Json::value_t::string: {
      const std::string& raw = v.get_ref<const std::string&>();
      const std::string s = strip(raw);
      std::string_view body = s;
      const bool neg = !body.empty() && body.front() == '-';
      if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
      // The special words are matched in any letter case before parsing, and "-Infinity" keeps its
      // sign; the sign of "nan" is dropped.
      const std::string word = lower(body);
      if (word == "inf" || word == "infinity")
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
      if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
      // Once one sign is off, the rest must start with a digit or a point. Without this "+-5"
      // would pass, because from_chars accepts a leading minus itself.
      const bool starts_ok =
          !body.empty() && ((body.front() >= '0' && body.front() <= '9') || body.front() == '.');
      double x = 0;
      const auto r =
          std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::general);
      if (!starts_ok || r.ec == std::errc::invalid_argument || r.ptr != body.data() + body.size())
        throw ValueError("invalid number: " + quote(raw));
      // from_chars leaves x untouched when the number is out of range, so strtod supplies the
      // limit value: "1e999" gives infinity, and "1e-999" ends up at or near zero instead of
      // throwing.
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

// The piece is compared with the full length of out, including text that was there before the
// call. After true, the tail since the last hand-over is still in out and is the caller's to
// deliver; after false, the JSON is incomplete.
bool append_escaped_json_text(std::string& out, const Json& v, std::size_t piece,
                              const JsonSpill& spill) {
  return Writer<true, std::string>(out, Spill{piece, &spill}).value(v);
}

// Walks the value as the escaped writer does but stores no output, so the result equals the length
// append_escaped_json_text would add.
std::size_t escaped_json_text_size(const Json& v) {
  Count count;
  Writer<true, Count>(count).value(v);
  return count.n;
}

// Empties children before the container that holds them, so each container is already empty when
// it is destroyed. It recurses once per nesting level and leaves v as null, ready for reuse.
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

// The reserve covers the two quotes and an unescaped text; escapes make the string grow past it.
std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  Writer<false, std::string>(out).string(s);
  return out;
}

}  // namespace tessel::core
