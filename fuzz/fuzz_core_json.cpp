// libFuzzer target: arbitrary bytes through the JSON reader and the text helpers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace {

// Whether every number in v is finite: infinities are written as Infinity, which
// the reader does not take back.
bool all_finite(const tessel::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return true;
  for (const auto& item : v)
    if (!all_finite(item)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace tessel::core;
  if (auto v = try_parse_json(bytes)) {
    // What the reader accepts, the writers write and the reader reads back.
    const std::string text = json_text(*v);
    if (!valid_utf8(text)) __builtin_trap();
    // Escaped again in one pass, in pieces, it is the inside of its quoted form,
    // and its count says its size.
    const std::string quoted = json_quote(text);
    std::string spilled, rest;
    append_escaped_json_text(rest, *v, 1 + size % 16, [&](std::string& piece) {
      spilled += piece;
      piece.clear();
      return true;
    });
    if (spilled + rest != std::string_view(quoted).substr(1, quoted.size() - 2)) __builtin_trap();
    if (escaped_json_text_size(*v) != quoted.size() - 2) __builtin_trap();
    if (all_finite(*v) && try_parse_json(text) != v) __builtin_trap();
    (void)manifest_text(*v);
    (void)literal(*v);
  }
  const std::string clean = sanitize_utf8(bytes);
  if (!valid_utf8(clean) || to_u32(bytes).size() != cp_len(bytes)) __builtin_trap();
  for (const auto& line : split_lines(bytes))
    if (!valid_utf8(line)) __builtin_trap();
  if (!valid_utf8(quote(bytes))) __builtin_trap();
  return 0;
}
