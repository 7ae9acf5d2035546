// libFuzzer target: arbitrary bytes through the JSON reader, read as trees and
// as kept texts, and the text helpers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace {

using tessel::Json;
using tessel::core::KeepOptions;

// The rules of the kept readings: every container below the top, and those
// of a result on a compact connection.
const KeepOptions ALL{};
const KeepOptions COMPACT{.trees = {"next_call", "_notes"}};

// What a reading makes of the bytes: the value's JSON text, or the error.
template <class Read>
std::string reading(Read&& read) {
  try {
    return "value " + tessel::core::json_text(read());
  } catch (const tessel::ValueError& e) {
    return std::string("error ") + e.what();
  }
}

// The bytes in three pieces, none empty.
struct Thirds {
  std::string_view bytes;
  std::size_t at = 0;
  std::string_view operator()() {
    const std::size_t n = bytes.size();
    for (; at < 3; ++at) {
      const std::string_view piece = bytes.substr(at * n / 3, (at + 1) * n / 3 - at * n / 3);
      if (!piece.empty()) {
        ++at;
        return piece;
      }
    }
    return {};
  }
};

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
  // Kept texts read and write as the tree, or fail as it does, from either reader.
  const std::string plain = reading([&] { return parse_json(bytes); });
  Thirds tree_pieces{bytes};
  const std::string pieces = reading([&] { return parse_json_pieces(std::ref(tree_pieces)); });
  for (const KeepOptions* keep : {&ALL, &COMPACT}) {
    if (reading([&] { return parse_json(bytes, *keep); }) != plain) __builtin_trap();
    Thirds kept_pieces{bytes};
    if (reading([&] { return parse_json_pieces(std::ref(kept_pieces), *keep); }) != pieces)
      __builtin_trap();
    if (plain.starts_with("error")) continue;
    const Json v = parse_json(bytes, *keep);
    const std::string quoted = json_quote(plain.substr(6));
    std::string spilled, rest;
    append_escaped_json_text(rest, v, 1 + size % 16, [&](std::string& piece) {
      spilled += piece;
      piece.clear();
      return true;
    });
    if (spilled + rest != std::string_view(quoted).substr(1, quoted.size() - 2)) __builtin_trap();
    if (escaped_json_text_size(v) != quoted.size() - 2) __builtin_trap();
  }
  const std::string clean = sanitize_utf8(bytes);
  if (!valid_utf8(clean) || to_u32(bytes).size() != cp_len(bytes)) __builtin_trap();
  for (const auto& line : split_lines(bytes))
    if (!valid_utf8(line)) __builtin_trap();
  if (!valid_utf8(quote(bytes))) __builtin_trap();
  return 0;
}
