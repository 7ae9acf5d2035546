// The JSON reader's grammar, for core's two readers: the whole text
// (json_read.cpp) and a text in pieces (json_pieces.cpp), each compiled in a
// source of its own so that neither changes how the other's hot loops are
// optimised. Internal to core: its names live in detail::json_reader, and no
// other module includes this header. One pass over the text into a Json tree,
// strings validated as UTF-8 on the way.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal.hpp"
#include "core/json.hpp"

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

// Bytes that stand for themselves inside a string.
inline constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the text comes from: one whole text, or pieces pulled from a source
// (an empty piece ends the text) that the reader steps through as it goes.
using Source = std::function<std::string_view()>;

template <bool Pieces>
class Reader {
 public:
  explicit Reader(std::string_view s) requires(!Pieces)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}
  explicit Reader(const Source& next) requires Pieces : next_(&next) {}

  Json document() {
    Json out;
    skip_space();
    value(out, 0);
    skip_space();
    if (more()) fail();
    return out;
  }

 private:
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
        return number(out);
    }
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
      value(members[std::move(key)], depth);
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
    sequence(']', depth, [&] { value(items.emplace_back(), depth); });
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

  // At the opening quote; appends the decoded string to out.
  void string(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      // Most strings are short: their first bytes one at a time, then words.
      const char* const from = p_;
      while (p_ - from < 8 && p_ != end_ && PLAIN[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ - from == 8) {
        p_ = detail::skip_plain_words(p_, end_);
        while (p_ != end_ && PLAIN[static_cast<unsigned char>(*p_)]) ++p_;
      }
      if (p_ == end_) {
        if constexpr (Pieces) {
          out.append(run, p_);
          if (!refill()) fail();
          run = p_;
          continue;
        } else {
          fail();
        }
      }
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        out.append(run, p_);
        ++p_;
        return;
      }
      if (b == '\\') {
        out.append(run, p_);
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
            out.append(run, p_);
            if (detail::utf8_cut(rest, 0, len)) {
              cut_sequence(out, len);
            } else {
              detail::append_utf8(out, detail::REPLACEMENT);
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
  void cut_sequence(std::string& out, std::size_t have) {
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
      detail::append_utf8(out, detail::REPLACEMENT);
    } else {
      out.append(seq, have);
    }
  }

  void escape(std::string& out) {
    ++p_;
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
    out.push_back(c);
    ++p_;
  }

  // After the backslash, at the "u". A surrogate must come as a high and low pair.
  void unicode_escape(std::string& out) {
    ++p_;
    char32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(p_ - 1);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!at('\\')) fail();
      ++p_;
      if (!at('u')) fail();
      ++p_;
      const char32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_at(p_ - 1);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    detail::append_utf8(out, cp);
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

  // Integers that fit 64 bits stay integers (non-negative ones unsigned); the
  // rest are doubles, a magnitude too large to be finite giving an infinity.
  void number(Json& out) {
    if constexpr (Pieces) {
      // A number that runs into the next piece is gathered in spill_.
      spill_.clear();
      mark_ = p_;
    }
    const char* start = p_;  // of the number's bytes, when they are all in this piece
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0'))
      ++p_;
    else
      digits();
    bool integral = true;
    if (at('.')) {
      ++p_;
      digits();
      integral = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      digits();
      integral = false;
    }
    const char* end = p_;
    if constexpr (Pieces) {
      if (!spill_.empty()) {
        spill_.append(mark_, p_);
        start = spill_.data();
        end = start + spill_.size();
      }
      mark_ = nullptr;
    }
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, end, v).ec == std::errc()) {
          out = v;
          return;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, end, v).ec == std::errc()) {
          out = v;
          return;
        }
      }
    }
    double x = 0;
    if (std::from_chars(start, end, x).ec == std::errc::result_out_of_range)
      x = std::strtod(std::string(start, end).c_str(), nullptr);
    out = x;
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
};

}  // namespace tessel::core::detail::json_reader
