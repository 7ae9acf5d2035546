// The launcher's export check: has the exported repository drifted from the
// engine? For a build step that must fail when exported docs or pages are stale,
// and that must never pass on a repository where nothing was exported.
#pragma once

#include <ostream>

#include "engine/engine.hpp"
#include "export/export.hpp"

namespace tessel::launcher {

// Exit statuses of --export-check (2 stays the command line's own).
inline constexpr int EXPORT_CLEAN = 0;
inline constexpr int EXPORT_DRIFTED = 1;
inline constexpr int EXPORT_UNUSABLE = 3;  // not configured, no root folder, no usable manifest
inline constexpr int EXPORT_ENGINE_FAILED = 4;  // the engine could not be reached or failed

// Checks every file of the export manifest at the export root:
// - the file exists and its content hash still equals the recorded "sha256"
//   (of the Markdown body after the front matter, or for an entry with a
//   "section" of that section's text), so nobody edited it by hand;
// - the engine's page ("page_id" on "canvas") still has the recorded
//   "updated_at", so the engine holds nothing newer.
// Writes one line per drifted file to `out` ("docs/agent/guide.md: edited in the
// repository") and a closing summary, or one line saying why nothing could be
// checked. Engine texts in those lines pass through core::redact_secrets; a file
// name or engine text holding a control character is quoted with it escaped, so
// every problem is one line. Returns EXPORT_CLEAN, EXPORT_DRIFTED, EXPORT_UNUSABLE
// (no export root set, the root does not exist or is no folder, the manifest is
// missing, unreadable, malformed or lists no file) or EXPORT_ENGINE_FAILED (the
// first engine failure other than a missing page ends the check). A page's 404
// counts as a missing page when it carries the missing-canvas signal or the
// canvas's page listing answers; a 404 of the listing without the signal (no
// pages served at that engine URL) is an engine failure.
int export_check(engine::TesselClient& client, std::ostream& out,
                 const export_::Env& env = export_::process_env());

}  // namespace tessel::launcher
