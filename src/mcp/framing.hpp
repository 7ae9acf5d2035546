// Line framing of the stdio transport: bytes in, complete lines out, with a
// size limit per line. Pure; no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::mcp {

// Longest incoming line accepted, in bytes (line feed not counted).
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

// One line read: its bytes without the line feed (and without a carriage return
// before it), or, for a line over the limit, overlong set and no text.
struct Line {
  std::string text = {};
  bool overlong = false;
  bool operator==(const Line&) const = default;
};

// Splits a byte stream at line feeds. A line over the limit is reported once, as
// soon as it passes the limit, and its bytes are dropped up to its line feed,
// so memory stays bounded; the lines after it are read as usual.
class LineReader {
 public:
  explicit LineReader(std::size_t max_line = MAX_LINE_BYTES) : max_(max_line) {}

  // Takes the next bytes and appends to `out` every line they complete, in order.
  // feed("a\nb") gives {"a"}; a later feed("c\n") gives {"bc"}.
  void feed(std::string_view bytes, std::vector<Line>& out);
  // End of input: the last line when it lacks its line feed (and is not the
  // tail of an overlong line), else none. The reader is empty afterwards.
  std::optional<Line> finish();

 private:
  std::size_t max_;
  std::string partial_;
  bool skipping_ = false;
};

}  // namespace tessel::mcp
