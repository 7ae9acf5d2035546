// libFuzzer target: arbitrary engine bodies through what a compact connection
// does with a tool result. Read as kept texts by the compact keeping rules,
// tagged and respelled, a result is answered byte for byte as its tree is, or
// refused by the tagging alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "server/server.hpp"
#include "surfaces/surfaces.hpp"

using namespace tessel;

namespace {

const surfaces::Surface& surface() {
  static const surfaces::Surface s = surfaces::build_surface("compact");
  return s;
}

const surfaces::DisplayFn& disp() {
  static const surfaces::DisplayFn d = surfaces::display_name(surface());
  return d;
}

// Family calls and their members, and a plain tool (not tagged).
struct Run {
  const char* called;
  const char* member;
};
constexpr Run RUNS[] = {{"tessel_page_read", "tessel_page_get"},
                        {"tessel_graph", "tessel_subgraph"},
                        {"tessel_docs_read", "tessel_doc_list"},
                        {"tessel_search", "tessel_search"}};

// The answer's text for the result, as the call handler makes it: the
// escaped JSON text of the tagged and respelled value, or the error's type.
std::string answered(Json result, const Run& run, const std::vector<std::string>& ignored) {
  try {
    if (std::string_view(run.called) != run.member && result.is_object())
      result =
          server::detail::tag_op(std::move(result), run.called, run.member, surface(), ignored);
    result = surfaces::respell_guidance(std::move(result), disp());
  } catch (const Error& e) {
    return "error " + std::string(e.type_name());
  }
  std::string out;
  core::append_escaped_json_text(out, result);
  if (core::escaped_json_text_size(result) != out.size()) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the run and whether the call had an argument the op ignores.
  const Run& run = RUNS[data[0] % std::size(RUNS)];
  const std::vector<std::string> ignored =
      data[0] & 0x80 ? std::vector<std::string>{"limit"} : std::vector<std::string>{};
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto tree = core::try_parse_json(body);
  if (!tree) return 0;
  const Json kept = core::parse_json(body, server::result_keeping(core::Profile::compact));
  if (answered(*tree, run, ignored) != answered(kept, run, ignored)) __builtin_trap();
  return 0;
}
