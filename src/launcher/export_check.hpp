// The launcher's export check: has the exported repository drifted from the
// engine? For a build step that must fail when exported docs or pages are stale.
#pragma once

#include <ostream>

#include "engine/engine.hpp"
#include "export/export.hpp"

namespace tessel::launcher {

// Checks every file of the export manifest at the export root:
// - the file exists and its content hash still equals the recorded "sha256"
//   (of the Markdown body after the front matter, or for a "section" entry of
//   the section's text, without trailing line feeds), so nobody edited it by hand;
// - the engine's page ("page_id" on "canvas") still has the recorded
//   "updated_at", so the engine holds nothing newer.
// Writes one line per drifted file to `out` ("docs/agent/guide.md: edited in the
// repository") and a closing summary. Returns 0 when nothing drifted, 1 when
// something did, 2 when repository export is not configured.
int export_check(engine::TesselClient& client, std::ostream& out,
                 const export_::Env& env = export_::process_env());

}  // namespace tessel::launcher
