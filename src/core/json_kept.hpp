// The bytes of a list or object being kept (is_kept) as a reader writes them,
// and their plain JSON text: shared by the reader, which writes them, and the
// writer, whose spelling of a value the reader takes. Internal to core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tessel::core::detail::json_reader {

// The text of a value being kept, as it is written: a copy per append and one
// comparison, none of a vector's per-insert work. Its storage becomes the kept
// value. It starts with `reserve` bytes of room and doubles it as it needs
// more, but once past LARGE grows to `then` at once, if that is more.
class KeptSink {
 public:
  using Bytes = Json::binary_t::container_type;

  explicit KeptSink(std::size_t reserve, std::size_t then = 0)
      : bytes_(std::max<std::size_t>(reserve, 64)), then_(then) {}
  std::size_t size() const { return size_; }
  std::string_view view(std::size_t from, std::size_t n) const {
    return {reinterpret_cast<const char*>(bytes_.data()) + from, n};
  }
  std::string_view text() const { return view(0, size_); }
  [[gnu::always_inline]] void append(const char* s, std::size_t n) {
    if (bytes_.size() - size_ < n) grow(n);
    std::uint8_t* const to = bytes_.data() + size_;
    // A run of 4 to 16 bytes: two copies of fixed size that may overlap, inlined.
    if (n >= 8 && n <= 16) {
      std::memcpy(to, s, 8);
      std::memcpy(to + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, s, 4);
      std::memcpy(to + n - 4, s + n - 4, 4);
    } else {
      std::memcpy(to, s, n);
    }
    size_ += n;
  }
  [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
  [[gnu::always_inline]] void push_back(char c) {
    if (bytes_.size() == size_) grow(1);
    bytes_[size_++] = static_cast<std::uint8_t>(c);
  }
  // The bytes written; the sink is spent. A small text gets storage of its
  // own size, a large one keeps the room it was given (never touched past
  // what was written).
  Bytes take() {
    if (size_ < LARGE && bytes_.size() > size_ + size_ / 4)
      return Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    bytes_.resize(size_);
    return std::move(bytes_);
  }

 private:
  static constexpr std::size_t LARGE = std::size_t{64} << 10;

  // Only what was written moves to the new storage.
  [[gnu::noinline]] void grow(std::size_t n) {
    std::size_t room = std::max(2 * bytes_.size(), size_ + n);
    if (room >= LARGE) room = std::max(room, then_);
    Bytes more(room);
    std::memcpy(more.data(), bytes_.data(), size_);
    bytes_.swap(more);
  }

  Bytes bytes_;  // all of it storage, size_ of it written
  std::size_t size_ = 0;
  std::size_t then_;
};

// Appends v as json_text writes it; defined in json.cpp.
void append_json_value(KeptSink& out, const Json& v);

// Appends the JSON text of kept bytes: the backslash added before each quote
// and backslash dropped ({\"a\": \"\\n\"} gives {"a": "\n"}).
template <class Out>
void put_unescaped(Out& out, std::string_view escaped) {
  const char* p = escaped.data();
  const char* const end = p + escaped.size();
  while (const void* hit = std::memchr(p, '\\', static_cast<std::size_t>(end - p))) {
    const char* const mark = static_cast<const char*>(hit);
    out.append(std::string_view(p, static_cast<std::size_t>(mark - p)));
    out.push_back(mark[1]);
    p = mark + 2;
  }
  out.append(std::string_view(p, static_cast<std::size_t>(end - p)));
}

}  // namespace tessel::core::detail::json_reader
