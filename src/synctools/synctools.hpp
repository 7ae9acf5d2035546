// The repository-sync tools, run in this process on the export building blocks:
// docs export, page export and page import between the engine and the files
// under the export root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "export/export.hpp"

namespace tessel::synctools {

// Where and how the sync tools write, read once from the environment.
struct SyncSettings {
  std::filesystem::path root;  // the export root, resolved
  std::string dir;             // the export folder under the root, for docs
  bool git = false;            // commit written files where the root is a git working tree
  bool operator==(const SyncSettings&) const = default;
};

// The settings of the environment; none when TESSEL_EXPORT_ROOT is unset or blank.
// Fails as export_::export_root does.
std::optional<SyncSettings> sync_settings(const export_::Env& env = export_::process_env());

// True for tessel_docs_export, tessel_page_export and tessel_page_import.
bool is_sync_tool(std::string_view name);

// Runs one sync tool. ToolInputError for a bad call or a refused write; engine
// failures pass through.
Json run_sync_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                   const SyncSettings& settings);

}  // namespace tessel::synctools
