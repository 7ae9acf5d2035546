// The repository-sync tools, run in this process on the export building blocks:
// docs export, page export and page import between the engine and the files
// under the export root.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

// ---- The export check (--export-check) -----------------------------------------------------

// How the export check ended.
enum class CheckOutcome {
  clean,          // every file of the manifest matches, and no temporary file is left
  drifted,        // a file no longer matches the engine or its export, or one is left
  unusable,       // no export root set, the root missing or no folder, no usable manifest
  engine_failed,  // the engine could not be reached or failed
};

// What the export check found: its outcome and the lines of its report, each without a line
// break.
struct CheckReport {
  CheckOutcome outcome;
  std::vector<std::string> lines;
  bool operator==(const CheckReport&) const = default;
};

// Has the exported repository drifted from the engine? Checks every file of the export
// manifest at the export root:
// - the file exists and its content hash still equals the recorded "sha256" (of the Markdown
//   body after the front matter, or for an entry with a "section" of that section's text),
//   so nobody edited it by hand;
// - the engine's page ("page_id" on "canvas") still has the recorded "updated_at", so the
//   engine holds nothing newer;
// and looks for temporary files of exports that did not finish, in the root, the export
// folder and the folders of the manifest's files. The report has one line per drifted file
// ("docs/agent/guide.md: edited in the repository") and per temporary file, then a summary
// ("export check: 2 files, 1 drifted"); or one line saying why nothing could be checked.
// Engine texts in the lines pass through core::redact_secrets; a file name, path or engine
// text holding a control character or bytes that are not UTF-8 is shown as export_::shown
// shows it, so every problem is one line. The first engine failure other than a missing page
// ends the check (engine_failed). A page's 404 counts as a missing page when it carries the
// missing-canvas signal or the canvas's page listing answers; a 404 of the listing without
// the signal (no pages served at that engine URL) is an engine failure. Fails as
// export_::export_root does.
CheckReport export_check(engine::TesselClient& client,
                         const export_::Env& env = export_::process_env());

}  // namespace tessel::synctools
