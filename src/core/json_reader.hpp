// The JSON reader's grammar, for core's two readers: the whole text
// (json_read.cpp) and a text in pieces (json_pieces.cpp), each compiled in a
// source of its own so that neither changes how the other's hot loops are
// optimised. Internal to core: its names live in detail::json_reader, and no
// other module includes this header. One pass over the text into a Json tree,
// strings validated as UTF-8 on the way; with KeepOptions, the containers the
// rules keep are written as their text on the way instead.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "core/internal.hpp"
#include "core/json.hpp"
#include "core/json_escape.hpp"
#include "core/json_kept.hpp"

namespace tessel::core::detail::json_reader {

// Deeper nesting is refused: the writers and every consumer recurse.
inline constexpr int MAX_DEPTH = 1000;

// Raised inside the reader: the byte that cannot continue the text.
struct Bad {
  std::size_t at;
};
struct TooDeep {};
// A string holds invalid UTF-8: the whole text is read again with replacements.
struct Dirty {};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the text comes from: one whole text, or pieces pulled from a source
// (an empty piece ends the text) that the reader steps through as it goes.
using Source = std::function<std::string_view()>;

template <bool Pieces>
class Reader {
 public:
  explicit Reader(std::string_view s, const KeepOptions* keep = nullptr) requires(!Pieces)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()), keep_(keep), size_(s.size()) {}
  explicit Reader(const Source& next, const KeepOptions* keep = nullptr,
                  std::size_t size = 0) requires Pieces : next_(&next),
                                                          keep_(keep),
                                                          size_(size) {}

  Json document() {
    Json out;
    skip_space();
    value(out, depth0_);
    skip_space();
    if (more()) fail();
    return out;
  }

 private:
  template <bool>
  friend class Reader;

  // Reads the JSON text of kept bytes again, as the container at `depth` (its
  // parent's depth plus one).
  Reader(std::string_view text, const KeepOptions* keep, int depth) requires(!Pieces)
      : Reader(text, keep) {
    depth0_ = depth - 1;
    own_ = true;
  }

  [[noreturn]] void fail() const { fail_at(p_); }
  [[noreturn]] void fail_at(const char* at) const {
    throw Bad{read_ + static_cast<std::size_t>(at - begin_)};
  }

  // At the end of the current piece: moves to the next one. False at the end of
  // the text (always for a whole text). Whatever of the piece is still needed
  // (a string's plain run, a number) is taken out by the caller or the mark first.
  bool refill() {
    if constexpr (Pieces) {
      if (ended_) return false;
      if (mark_ != nullptr) {
        spill_.append(mark_, end_);
        mark_ = end_;
      }
      const std::string_view piece = (*next_)();
      if (piece.empty()) {
        ended_ = true;
        return false;
      }
      read_ += static_cast<std::size_t>(end_ - begin_);
      begin_ = p_ = piece.data();
      end_ = p_ + piece.size();
      if (mark_ != nullptr) mark_ = p_;
      return true;
    } else {
      return false;
    }
  }
  // Whether a byte is left at p_, refilling when the piece is used up.
  bool more() { return p_ != end_ || refill(); }

  bool at(char c) { return more() && *p_ == c; }

  void skip_space() {
    do {
      while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    } while (p_ == end_ && refill());
  }

  void word(std::string_view w) {
    for (const char c : w) {
      if (!at(c)) fail();
      ++p_;
    }
  }

  void value(Json& out, int depth) {
    if (!more()) fail();
    switch (*p_) {
      case 'I':
        if (!own_) break;
        word("Infinity");
        out = std::numeric_limits<double>::infinity();
        return;
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        string(s);
        out = std::move(s);
        return;
      }
      case 't':
        word("true");
        out = true;
        return;
      case 'f':
        word("false");
        out = false;
        return;
      case 'n':
        word("null");
        out = nullptr;
        return;
      default:
        break;
    }
    number(out);
  }

  // Containers of a text read again are kept again down to this depth, and
  // read as trees below it: no text is read more than this many times.
  static constexpr int KEPT_LEVELS = 3;

  // A member's or item's value at `depth` (that of its container), under
  // `key` (null for an item): kept as text where the rules say so.
  void child(Json& out, int depth, const std::string* key) {
    if (keep_ == nullptr || !more() || (*p_ != '{' && *p_ != '[')) return value(out, depth);
    const std::vector<std::string>& trees = keep_->trees;
    if (depth == 1 && key != nullptr &&
        std::find(trees.begin(), trees.end(), *key) != trees.end()) {
      // The rest of this value is read as a plain tree.
      const KeepOptions* const keep = keep_;
      keep_ = nullptr;
      value(out, depth);
      keep_ = keep;
      return;
    }
    if (depth > KEPT_LEVELS) return value(out, depth);

    KeptSink text = kept_sink(depth);
    repeated_ = false;
    text_value(text, depth);
    hint_at(text_hints_, depth) = static_cast<std::uint32_t>(std::min(text.size(), MAX_TEXT_HINT));
    // A repeated key is written once in the tree: read again, as a tree of
    // kept values.
    if (!repeated_) {
      out = kept_value(text.take());
    } else {
      std::string plain;
      put_unescaped(plain, text.text());
      out = Reader<false>(plain, keep_, depth + 1).document();
    }
  }

  // The value at p_ written as kept bytes hold it (json_text of its tree,
  // escaped again), with `depth` as value() takes it. The grammar, the errors
  // and what is read are value()'s; a repeated key of an object is written
  // each time and sets repeated_.
  void text_value(KeptSink& out, int depth) {
    if (!more()) fail();
    switch (*p_) {
      case '{':
        return object_text(out, depth + 1);
      case '[':
        return array_text(out, depth + 1);
      case '"':
        return string_text(out);
      case 't':
        word("true");
        return out.append("true");
      case 'f':
        word("false");
        return out.append("false");
      case 'n':
        word("null");
        return out.append("null");
      case 'I':
      case '-':
        if (own_) {
          // An infinity of a kept text read again.
          Json n;
          value(n, depth);
          return append_json_value(out, n);
        }
        [[fallthrough]];
      default:
        return number_text(out);
    }
  }

  // The room a kept text at this depth starts with, and the room it grows to
  // when that is too little. It starts with the size of the last one there
  // (the items of a list are alike, as a rule). The first, one after a large
  // one, and one that outgrows a small one get the rest of a text whose size
  // is known and half as much again for the escapes, never touched past what
  // is written.
  KeptSink kept_sink(int depth) {
    const std::size_t last = hint_at(text_hints_, depth);
    const std::size_t read = read_ + static_cast<std::size_t>(p_ - begin_);
    const std::size_t rest = size_ > read ? size_ - read : 0;
    if (last != 0 && last < MAX_TEXT_HINT) return KeptSink(last, rest + rest / 2);
    return KeptSink(rest != 0 ? rest + rest / 2 : last);
  }

  // A quote as kept bytes hold it.
  static constexpr std::string_view QUOTE = detail::Marks<true>::quote;

  // At the opening quote: the string as kept bytes hold it (as json_text
  // writes it, escaped again), straight from the text. What the writer writes
  // as it is goes over a word at a time; every other character is decoded as
  // string() decodes it (failing where it fails) and spelled as the writer
  // spells it.
  void string_text(KeptSink& out) {
    out.append(QUOTE);
    ++p_;
    for (;;) {
      const char* const run = p_;
      p_ = detail::plain_end(p_, end_);
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) {
        if constexpr (Pieces) {
          if (refill()) continue;
        }
        fail();
      }
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return out.append(QUOTE);
      }
      if (b == '\\') {
        escape(out);
        continue;
      }
      if (b < 0x20) fail();
      std::size_t len = 1;
      char32_t c = b;
      if (b >= 0x80) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        c = detail::decode_utf8(rest, 0, len);
        if (c == detail::REPLACEMENT && !rest.starts_with("\xEF\xBF\xBD")) {
          if constexpr (!Pieces) {
            throw Dirty{};
          } else if (detail::utf8_cut(rest, 0, len)) {
            cut_sequence(out, len);
            continue;
          }
        }
      }
      detail::put_char<true>(out, c);
      p_ += len;
    }
  }

  void object_text(KeptSink& out, int depth) {
    out.push_back('{');
    const std::size_t first = keys_.size();  // this object's keys in keys_
    sequence('}', depth, [&] {
      if (!at('"')) fail();
      if (keys_.size() != first) out.append(", ");
      const std::size_t from = out.size();
      string_text(out);
      note_key(out, first, from);
      skip_space();
      if (!at(':')) fail();
      ++p_;
      skip_space();
      out.append(": ");
      text_value(out, depth);
    });
    if (keys_.size() - first > LINEAR_KEYS) sorted_check(out, first);
    keys_.resize(first);
    out.push_back('}');
  }

  void array_text(KeptSink& out, int depth) {
    out.push_back('[');
    bool first = true;
    sequence(']', depth, [&] {
      if (!first) out.append(", ");
      first = false;
      text_value(out, depth);
    });
    out.push_back(']');
  }

  // The keys of an object being written, as places in the text: compared with
  // each other as they come while there are few, sorted once at its end when
  // there are more. Equal written keys are equal keys.
  struct Key {
    std::size_t at, size;
  };
  static constexpr std::size_t LINEAR_KEYS = 16;
  static std::string_view key_text(const KeptSink& out, const Key& k) {
    return out.view(k.at, k.size);
  }
  void note_key(const KeptSink& out, std::size_t first, std::size_t from) {
    const Key key{from, out.size() - from};
    if (keys_.size() - first < LINEAR_KEYS) {
      for (std::size_t i = first; i < keys_.size(); ++i)
        if (key_text(out, keys_[i]) == key_text(out, key)) repeated_ = true;
    }
    keys_.push_back(key);
  }
  void sorted_check(const KeptSink& out, std::size_t first) {
    const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, keys_.end(),
              [&](const Key& a, const Key& b) { return key_text(out, a) < key_text(out, b); });
    if (std::adjacent_find(begin, keys_.end(), [&](const Key& a, const Key& b) {
          return key_text(out, a) == key_text(out, b);
        }) != keys_.end())
      repeated_ = true;
  }

  // A container's storage is made for as many entries as the last container
  // of its kind at its depth held (the objects of a list are alike, as a
  // rule), up to MAX_HINT, and made to fit afterwards when that was wrong.
  static constexpr std::size_t MAX_HINT = 1024;
  void object(Json& out, int depth) {
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    const std::uint32_t hint = hint_at(object_hints_, depth);
    members.reserve(hint);
    sequence('}', depth, [&] {
      if (!at('"')) fail();
      std::string key;
      string(key);
      skip_space();
      if (!at(':')) fail();
      ++p_;
      skip_space();
      // A repeated key keeps its place and takes the new value.
      if (keep_ == nullptr) return value(members[std::move(key)], depth);
      const auto member = members.try_emplace(std::move(key)).first;
      child(member->second, depth, &member->first);
    });
    if (members.size() != hint) {
      // The vector of hints may have grown meanwhile.
      hint_at(object_hints_, depth) =
          static_cast<std::uint32_t>(std::min(members.size(), MAX_HINT));
      members.shrink_to_fit();
    }
  }

  void array(Json& out, int depth) {
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    const std::uint32_t hint = hint_at(array_hints_, depth);
    items.reserve(hint);
    sequence(']', depth, [&] { child(items.emplace_back(), depth, nullptr); });
    if (items.size() != hint) {
      hint_at(array_hints_, depth) = static_cast<std::uint32_t>(std::min(items.size(), MAX_HINT));
      items.shrink_to_fit();
    }
  }

  static std::uint32_t& hint_at(std::vector<std::uint32_t>& hints, int depth) {
    const auto at = static_cast<std::size_t>(depth);
    if (hints.size() <= at) hints.resize(at + 1, 0);
    return hints[at];
  }

  // At the opening bracket: item() for each element, commas between, up to close.
  template <class Item>
  void sequence(char close, int depth, Item&& item) {
    if (depth > MAX_DEPTH) throw TooDeep{};
    ++p_;
    skip_space();
    if (at(close)) {
      ++p_;
      return;
    }
    for (;;) {
      item();
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
      } else if (at(close)) {
        ++p_;
        return;
      } else {
        fail();
      }
    }
  }

  // Where a string goes: decoded into a text, or spelled as kept bytes spell
  // it. add() takes a run of whole characters.
  static void add(std::string& out, const char* from, const char* to) {
    out.append(from, static_cast<std::size_t>(to - from));
  }
  static void add(KeptSink& out, const char* from, const char* to) {
    detail::put_chars<true>(out, std::string_view(from, static_cast<std::size_t>(to - from)));
  }
  static void add_char(std::string& out, char c) { out.push_back(c); }
  static void add_char(KeptSink& out, char c) {
    detail::put_char<true>(out, static_cast<unsigned char>(c));
  }
  static void add_code(std::string& out, char32_t c) { detail::append_utf8(out, c); }
  static void add_code(KeptSink& out, char32_t c) { detail::put_char<true>(out, c); }

  // At the opening quote; appends the decoded string to out.
  template <class Out>
  void string(Out& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      // A word at a time; DEL, which ends the run, is taken below as any other
      // character is.
      p_ = detail::plain_end(p_, end_);
      if (p_ == end_) {
        if constexpr (Pieces) {
          add(out, run, p_);
          if (!refill()) fail();
          run = p_;
          continue;
        } else {
          fail();
        }
      }
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        add(out, run, p_);
        ++p_;
        return;
      }
      if (b == '\\') {
        add(out, run, p_);
        escape(out);
        run = p_;
      } else if (b < 0x20) {
        fail();
      } else {
        std::size_t len = 0;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        if (detail::decode_utf8(rest, 0, len) == detail::REPLACEMENT &&
            !rest.starts_with("\xEF\xBF\xBD")) {
          if constexpr (Pieces) {
            add(out, run, p_);
            if (detail::utf8_cut(rest, 0, len)) {
              cut_sequence(out, len);
            } else {
              add_code(out, detail::REPLACEMENT);
              p_ += len;
            }
            run = p_;
            continue;
          } else {
            throw Dirty{};
          }
        }
        p_ += len;
      }
    }
  }

  // At the last `have` bytes of the piece, the start of a UTF-8 sequence: takes
  // its continuation bytes from the next pieces and appends the character, or
  // one U+FFFD for the part that is ill-formed, as sanitize_utf8 replaces it.
  template <class Out>
  void cut_sequence(Out& out, std::size_t have) {
    char seq[4];
    std::copy(p_, end_, seq);
    p_ = end_;
    const auto cut = [&] { return detail::utf8_cut(std::string_view(seq, have), 0, have); };
    while (cut() && more()) {
      seq[have] = *p_;
      std::size_t len = 0;
      detail::decode_utf8(std::string_view(seq, have + 1), 0, len);
      if (len <= have) break;  // ill-formed: this byte cannot continue it
      ++p_;
      ++have;
    }
    if (cut()) {
      add_code(out, detail::REPLACEMENT);
    } else {
      add(out, seq, seq + have);
    }
  }

  template <class Out>
  void escape(Out& out) {
    ++p_;
    escaped(out);
  }

  // After a backslash: the character it escapes.
  template <class Out>
  void escaped(Out& out) {
    if (!more()) fail();
    char c = 0;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        c = *p_;
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u':
        return unicode_escape(out);
      default:
        fail();
    }
    add_char(out, c);
    ++p_;
  }

  // At the "u" of an escape. A high surrogate followed by a low one is one
  // character; any other surrogate is U+FFFD, as an ill-formed UTF-8 sequence
  // is, and what follows it is read as it is.
  template <class Out>
  void unicode_escape(Out& out) {
    ++p_;
    for (char32_t cp = hex4();;) {
      if (cp < 0xD800 || cp > 0xDFFF) return add_code(out, cp);
      if (cp >= 0xDC00 || !at('\\')) return add_code(out, detail::REPLACEMENT);
      ++p_;
      if (!at('u')) {
        add_code(out, detail::REPLACEMENT);
        return escaped(out);
      }
      ++p_;
      const char32_t next = hex4();
      if (next >= 0xDC00 && next <= 0xDFFF)
        return add_code(out, 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00));
      add_code(out, detail::REPLACEMENT);
      cp = next;
    }
  }

  char32_t hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k, ++p_) {
      if (!more()) fail();
      const char c = *p_;
      int d = 0;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        fail();
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  void digits() {
    if (!more() || !is_digit(*p_)) fail();
    do {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } while (p_ == end_ && refill());
  }

  // The bytes of the number at p_, read past (in spill_ when it ran over pieces).
  struct Digits {
    const char* start;
    const char* end;
    bool negative, integral;
  };
  Digits scan_number() {
    if constexpr (Pieces) {
      // A number that runs into the next piece is gathered in spill_.
      spill_.clear();
      mark_ = p_;
    }
    Digits n{p_, nullptr, at('-'), true};
    if (n.negative) ++p_;
    if (at('0'))
      ++p_;
    else
      digits();
    if (at('.')) {
      ++p_;
      digits();
      n.integral = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      digits();
      n.integral = false;
    }
    n.end = p_;
    if constexpr (Pieces) {
      if (!spill_.empty()) {
        spill_.append(mark_, p_);
        n.start = spill_.data();
        n.end = n.start + spill_.size();
      }
      mark_ = nullptr;
    }
    return n;
  }

  // Integers that fit 64 bits stay integers (non-negative ones unsigned); the
  // rest are doubles, a magnitude too large to be finite giving an infinity.
  void number(Json& out) {
    if (own_ && at('-')) {
      ++p_;
      if (at('I')) {
        word("Infinity");
        out = -std::numeric_limits<double>::infinity();
        return;
      }
      --p_;  // a kept text is one piece
    }
    convert(scan_number(), out);
  }

  static void convert(const Digits& n, Json& out) {
    if (n.integral) {
      if (n.negative) {
        std::int64_t v = 0;
        if (std::from_chars(n.start, n.end, v).ec == std::errc()) {
          out = v;
          return;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(n.start, n.end, v).ec == std::errc()) {
          out = v;
          return;
        }
      }
    }
    double x = 0;
    if (std::from_chars(n.start, n.end, x).ec == std::errc::result_out_of_range)
      x = std::strtod(std::string(n.start, n.end).c_str(), nullptr);
    out = x;
  }

  // Whether the writer writes the number n as it came. An integer of up to 18
  // digits fits, and JSON allows it no leading zero: all but -0. A float is
  // written in the shortest form that reads back as its value, laid out in
  // fixed notation from 1e-4 up to 1e16 (no trailing zero but in "d.0") and as
  // "d.ddde-05", "de+16" outside: a fraction is written as it came when it is
  // laid out so and its digits are that form. Of at most 15 significant
  // digits, within the range of normal doubles, they are, being the only ones
  // of that length that read as the value.
  static bool written_as_read(const Digits& n) {
    const char* const p = n.start + n.negative;
    const char* const end = n.end;
    if (n.integral) return end - p <= 18 && !(n.negative && *p == '0');
    const char* const e = std::find_if(p, end, [](char c) { return c == 'e' || c == 'E'; });
    const char* const point = std::find(p, e, '.');
    const char* const fraction = point == e ? e : point + 1;
    const bool trailing_zero = e != fraction && e[-1] == '0';
    // The first significant digit and its decimal exponent.
    const char* first = p;
    int exp = static_cast<int>(point - p) - 1;
    if (e == end) {
      if (trailing_zero && e - fraction > 1) return false;
      if (*p == '0') {
        first = std::find_if(fraction, end, [](char c) { return c != '0'; });
        if (first == end) return end - fraction == 1;  // 0.0
        exp = static_cast<int>(fraction - first) - 1;
      }
      if (exp < -4 || exp >= 16) return false;
    } else {
      // One digit before the point; the exponent signed, of two or three
      // digits, and no leading zero past two.
      const char* const exponent = e + 2;
      if (point - p != 1 || *p == '0' || trailing_zero || *e != 'e' ||
          (e[1] != '+' && e[1] != '-') || end - exponent < 2 ||
          (end - exponent > 2 && *exponent == '0') || end - exponent > 3)
        return false;
      std::from_chars(exponent, end, exp);
      if (e[1] == '-') exp = -exp;
      if (exp >= -4 && exp < 16) return false;
    }
    if (exp < -307 || exp > 307) return false;
    // The significant digits, without the point and the zeros of "d.0".
    char digits[17];
    std::size_t count = 0;
    for (const char* q = first; q != e; ++q) {
      if (*q == '.') continue;
      if (count == sizeof digits) return false;  // longer than any shortest form
      digits[count++] = *q;
    }
    while (digits[count - 1] == '0') --count;
    if (count <= 15) return true;
    double x = 0;
    std::from_chars(n.start, end, x);
    // Its shortest form, [-]d.ddde±XX: the same digits are the same exponent.
    char form[32];
    const char* const form_end =
        std::to_chars(form, form + sizeof form, x, std::chars_format::scientific).ptr;
    const char* const mark = std::find(static_cast<const char*>(form), form_end, 'e');
    std::size_t at = 0;
    for (const char* q = form + n.negative; q != mark; ++q) {
      if (*q == '.') continue;
      if (at == count || *q != digits[at++]) return false;
    }
    return at == count;
  }

  // The number at p_ as the writer writes its value.
  void number_text(KeptSink& out) {
    const Digits n = scan_number();
    if (written_as_read(n)) return out.append(n.start, static_cast<std::size_t>(n.end - n.start));
    Json v;
    convert(n, v);
    if (!v.is_number_float() || !std::isfinite(v.get<double>())) return append_json_value(out, v);
    // In storage that lasts: a float's text is longer than a short string holds.
    float_text_.clear();
    detail::append_float(float_text_, v.get<double>());
    out.append(float_text_);
  }

  const char* begin_ = nullptr;  // the current piece
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t read_ = 0;  // bytes of the pieces before the current one
  // Of the piece form only.
  const Source* next_ = nullptr;
  bool ended_ = false;
  const char* mark_ = nullptr;  // while reading a number: its start in the current piece
  std::string spill_;           // a number's bytes from the pieces before
  // Per depth: the entries of the last object and of the last list read there.
  std::vector<std::uint32_t> object_hints_, array_hints_;
  // Of the keeping form only.
  const KeepOptions* keep_ = nullptr;
  int depth0_ = 0;         // the depth value() reads the document at
  bool own_ = false;       // the text is a kept text: Infinity and -Infinity are read
  bool repeated_ = false;  // an object of the text being written repeats a key
  std::size_t size_ = 0;   // of the whole text when known, else 0
  std::vector<Key> keys_;
  std::string float_text_;
  // Per depth: the size of the last text kept there, to reserve.
  static constexpr std::size_t MAX_TEXT_HINT = std::size_t{1} << 20;
  std::vector<std::uint32_t> text_hints_;
};

}  // namespace tessel::core::detail::json_reader
