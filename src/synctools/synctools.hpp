// The repository-sync tools, run in this process on the export building blocks:
// docs export, page export and page import between the engine and the files
// under the export root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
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

// tessel_docs_export, tessel_page_export and tessel_page_import.
const NameSet& SYNC_TOOLS();

// True for the tools of SYNC_TOOLS().
bool is_sync_tool(std::string_view name);

// Runs one sync tool; docs_canvas is the connection's docs canvas, for the docs export
// when the call names none. Results:
//   tessel_docs_export {"written": [path], "unchanged": n, "commit": c[, "refused": [{"path",
//     "reason"}]]}
//   tessel_page_export {"path", "written": bool, "commit": c}
//   tessel_page_import {"page_id", "blocks_written": n, "path"}
// where c is git_commit's {"git": status[, "commit": hash]} or null with git off. Paths are
// relative to the root. ToolInputError for a bad call or a refused read or write, with the
// remedy; engine failures pass through.
Json run_sync_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                   const SyncSettings& settings, const std::string& docs_canvas);

// The part of an exported file's text that its manifest entry hashes and an import reads:
// with a section, that section's inner text (none when it is missing); otherwise the body
// after the front matter (the whole text when it has none), without its trailing line feeds.
std::optional<std::string> exported_content(std::string_view text,
                                            const std::optional<std::string>& section);

// A text member of a manifest entry; "" when it is missing or no text.
std::string entry_text(const Json& entry, std::string_view key);

// A page's updated_at as text; "" when it is missing or null.
std::string page_updated(const Json& page);

}  // namespace tessel::synctools
