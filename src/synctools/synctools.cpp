#include "synctools/synctools.hpp"

#include <array>

#include "core/errors.hpp"

namespace tessel::synctools {

std::optional<SyncSettings> sync_settings(const export_::Env& env) {
  std::optional<std::filesystem::path> root = export_::export_root(env);
  if (!root) return std::nullopt;
  return SyncSettings{
      .root = *root, .dir = export_::export_dir(env), .git = export_::git_enabled(env)};
}

bool is_sync_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 3> NAMES = {
      "tessel_docs_export", "tessel_page_export", "tessel_page_import"};
  for (std::string_view n : NAMES) {
    if (n == name) return true;
  }
  return false;
}

Json run_sync_tool(const std::string& name, engine::TesselClient&, const Json&,
                   const SyncSettings&) {
  throw RuntimeError(name + " is not built yet");
}

}  // namespace tessel::synctools
