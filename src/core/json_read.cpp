// parse_json: the reader over one whole text, error positions as line and column.
#include <algorithm>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"

namespace tessel::core {

namespace {

using detail::json_reader::Bad;
using detail::json_reader::Dirty;
using detail::json_reader::Reader;
using detail::json_reader::TooDeep;

// Line and column (both from 1, the column in code points) of a byte offset.
std::string position(std::string_view s, std::size_t byte) {
  byte = std::min(byte, s.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte; ++i) {
    if (s[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// Reads text, raising ValueError for bad input; Dirty when it is not valid UTF-8
// (an error position is then given in the text as read with replacements).
Json read(std::string_view text, const KeepOptions* keep) {
  try {
    return Reader<false>(text, keep).document();
  } catch (const Bad& bad) {
    if (!valid_utf8(text)) throw Dirty{};
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      throw ValueError("invalid JSON: empty text");
    throw ValueError("invalid JSON at " + position(text, bad.at));
  } catch (const TooDeep&) {
    throw ValueError("invalid JSON: nested too deeply");
  }
}

Json read_any(std::string_view text, const KeepOptions* keep) {
  try {
    return read(text, keep);
  } catch (const Dirty&) {
  }
  return read(sanitize_utf8(text), keep);
}

}  // namespace

Json parse_json(std::string_view text) { return read_any(text, nullptr); }

Json parse_json(std::string_view text, const KeepOptions& keep) { return read_any(text, &keep); }

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace tessel::core
