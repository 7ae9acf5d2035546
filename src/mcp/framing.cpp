/*
 * Cuts a byte stream that arrives in arbitrary chunks into lines, keeping an unfinished tail in
 * partial_ between calls. A line over max_ bytes is reported once, without text, and skipping_
 * then discards its remainder up to the line feed. At the end of input, finish returns a last line
 * that had no line feed.
 */
#include "mcp/framing.hpp"

namespace tessel::mcp {
namespace {

// Drops a single trailing CR, so "a\r\n" and "a\n" both give "a". The CR has already counted
// toward max_.
Line make_line(std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return Line{.text = std::move(text), .overlong = false};
}

}  // namespace

void LineReader::feed(std::string_view bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (skipping_) {
      if (lf != std::string_view::npos) skipping_ = false;
    } else if (partial_.size() + piece.size() > max_) {
      // Over the limit: report now rather than buffer the rest of the line.
      partial_.clear();
      partial_.shrink_to_fit();
      out.push_back(Line{.text = {}, .overlong = true});
      // If the line feed is already in this piece, the overlong line is over and the next one is
      // read normally.
      skipping_ = lf == std::string_view::npos;
    } else if (lf == std::string_view::npos) {
      partial_.append(piece);
    } else if (partial_.empty()) {
      out.push_back(make_line(std::string(piece)));
    } else {
      partial_.append(piece);
      out.push_back(make_line(std::move(partial_)));
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // line.
      partial_.clear();
    }
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
}

std::optional<Line> LineReader::finish() {
  const bool had = !partial_.empty();
  skipping_ = false;
  if (!had) return std::nullopt;
  Line line = make_line(std::move(partial_));
  partial_.clear();
  return line;
}

}  // namespace tessel::mcp
