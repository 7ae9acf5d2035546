// The repository-sync tools, run in this process on the export building blocks:
// docs export, page export and page import between the engine and the files
// under the export root.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "export/export.hpp"

namespace tessel::synctools {

// Seconds an export or import waits for another one in the same export root (in this
// process or another) before it refuses.
inline constexpr double LOCK_WAIT_SECONDS = 30.0;

// Pages of the docs canvas the docs export lists: the most one page listing hands out.
inline constexpr int MAX_EXPORT_PAGES = 200;

// Where and how the sync tools write, read once from the environment.
struct SyncSettings {
  std::filesystem::path root;  // the export root, resolved
  std::string dir;             // the export folder under the root, for docs
  bool git = false;            // commit written files where the root is a git working tree
  double lock_wait = LOCK_WAIT_SECONDS;
  bool operator==(const SyncSettings&) const = default;
};

// The settings of the environment; none when TESSEL_EXPORT_ROOT is unset or blank.
// Fails as export_::export_root does.
std::optional<SyncSettings> sync_settings(const export_::Env& env = export_::process_env());

// Writes one line to out for each setting the sync tools cannot work with, e.g.
// "tessel-mcp: TESSEL_EXPORT_ROOT names a folder that does not exist — the repository-sync
// tools refuse to export until the user creates it"; nothing when there is none. The lines
// never show the root's path.
void warn_at_start(const std::optional<SyncSettings>& settings, std::ostream& out);

// tessel_docs_export, tessel_page_export and tessel_page_import: the names of the tools'
// dispatch table.
const NameSet& SYNC_TOOLS();

// True for the tools of SYNC_TOOLS().
bool is_sync_tool(std::string_view name);

// Runs one sync tool; docs_canvas is the connection's docs canvas, for the docs export
// when the call names none. Results:
//   tessel_docs_export {"written": [path], "unchanged": n, "commit": c[, "refused": [{"path",
//     "reason"}]][, "not_exported": [{"name", "page_id", "reason"}]][, "incomplete": text]}
//   tessel_page_export {"path", "written": bool, "commit": c}
//   tessel_page_import {"page_id", "blocks_written": n, "path"}
// where c is git_commit's {"git": status[, "commit": hash]} or null with git off. Paths are
// relative to the root. Exports and imports into one root run one at a time across
// processes: each holds a lock of the root from reading the manifest to the commit, and one
// that waits settings.lock_wait seconds for it refuses with nothing written. ToolInputError
// for a bad call, a missing root, a manifest that cannot be read, a refused read or write,
// with the remedy; engine failures pass through. LookupError for a name not in SYNC_TOOLS().
Json run_sync_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                   const SyncSettings& settings, const std::string& docs_canvas);

// How to recover a manifest that cannot be read; the sync tools and the export check give it.
inline constexpr std::string_view MANIFEST_REMEDY =
    "resolve the conflict in it or repair it by hand, or remove it to start the manifest "
    "over";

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
