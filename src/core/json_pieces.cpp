// parse_json_pieces: the reader over a text that comes in pieces.
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace tessel::core {

namespace {

// Both overloads run the piecewise reader once through this helper, which turns its two internal
// exceptions into ValueError and lets whatever next() raises pass.
Json read(const std::function<std::string_view()>& next, const KeepOptions* keep,
          std::size_t size) {
  try {
    return detail::json_reader::Reader<true>(next, keep, size).document();
  } catch (const detail::json_reader::Bad& bad) {
    // A line and column would need the earlier text, whose pieces may be gone by now.
    throw ValueError("invalid JSON at byte " + std::to_string(bad.at));
  } catch (const detail::json_reader::TooDeep&) {
    throw ValueError("invalid JSON: nested too deeply");
  }
}

}  // namespace

Json parse_json_pieces(const std::function<std::string_view()>& next) {
  // Null keeps no container as text; 0 means the length is unknown.
  return read(next, nullptr, 0);
}

Json parse_json_pieces(const std::function<std::string_view()>& next, const KeepOptions& keep,
                       std::size_t size) {
  return read(next, &keep, size);
}

}  // namespace tessel::core
