/*
 * Recognises the doc tools by their exact names and sets up a Session from the docs settings and a
 * clock.
 */
#include "doctools/doctools.hpp"

#include <array>

#include "core/errors.hpp"

namespace tessel::doctools {

// The schedule reads config_, not config, which is moved from by then; config_ must therefore be
// declared before schedule_ in the class.
Session::Session(refresh::DocsConfig config, std::function<double()> clock)
    : config_(std::move(config)), schedule_(config_.calls, config_.minutes, std::move(clock)) {}

bool is_doc_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 6> NAMES = {
      "tessel_docs_refresh", "tessel_doc_list",   "tessel_doc_get",
      "tessel_doc_save",     "tessel_doc_delete", "tessel_learn"};
  for (std::string_view n : NAMES) {
    if (n == name) return true;
  }
  return false;
}

Json run_doc_tool(const std::string& name, engine::TesselClient&, const Json&, Session&) {
  throw RuntimeError(name + " is not built yet");
}

void annotate_result(Json&, engine::TesselClient&, Session&) noexcept {}

}  // namespace tessel::doctools
