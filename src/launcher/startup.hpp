// The launcher's start-up: the probe of the engine and the read of the standing
// docs, the time they may take together, the engine clients they use, and the
// short reason it gives when the probe fails open. No reason holds the API key.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capabilities/capabilities.hpp"
#include "core/clock.hpp"
#include "core/profile.hpp"
#include "core/text.hpp"
#include "engine/http_client.hpp"
#include "refresh/refresh.hpp"
#include "server/server.hpp"

namespace tessel::launcher {

// The probe and the docs read at start, together, finish within this many
// seconds: the budget of a scan that feeds the standing docs.
inline constexpr double STARTUP_SECONDS = refresh::DIGEST_BUILD_BUDGET_SECONDS;

// The stderr line that says why the probe failed open, for the engine at
// `origin` (http://host:port): "tessel-mcp: fail-open: the engine is not
// reachable at http://127.0.0.1:4319", or "tessel-mcp: fail-open: the host name
// 'tessel.lan' cannot be resolved".
std::string fail_open_line(const std::exception& e, const std::string& origin);

// Makes the engine client of one start-up read, with the limits it is given.
using ClientMaker =
    std::function<std::shared_ptr<engine::TesselClient>(const engine::HttpClientOptions&)>;

// Makes engine::HttpClients of the engine at `url` (parse_base_url accepts it)
// with `api_key`.
ClientMaker http_clients(std::string url, std::string api_key);

struct StartupOptions {
  bool readonly = false;
  core::Profile profile = core::Profile::full;
  NameSet absent = {};      // hidden whatever the engine answers
  std::string origin = {};  // the engine's http://host:port, named when it is not reachable
  std::string docs_canvas = std::string(refresh::DEFAULT_DOCS_CANVAS);
  ClientMaker make_client;  // required
  // Seconds; the clients get it too and measure their limits on it.
  std::function<double()> clock = core::monotonic_seconds;
};

// What the start-up learned, for the server of this connection.
struct Startup {
  capabilities::Capabilities caps = {};
  std::optional<std::string> fail_open = {};           // fail_open_line of the key lookup's failure
  NameSet absent = {};                                 // caps.absent() and the options' absent
  bool docs = false;                                   // the connection shows standing docs
  std::optional<refresh::StandingDocs> standing = {};  // read only when docs is true
};

// Probes the engine (capabilities::resolve_with_cause), then, when a connection
// of these settings shows standing docs (server::shows_standing_docs with the
// merged absent set), reads them from the docs canvas (doctools::read_standing).
// Both finish within STARTUP_SECONDS of the clock's reading at the call: every
// client is made with the options' clock and that deadline on it, the probe's with connect 2 s,
// write and read 5 s, the docs read's on the docs canvas with STARTUP_SECONDS for each phase, and
// the docs scan gets what is left of that time as its budget (0 when none is). An engine failure
// never makes it fail: the probe fails open and a failed docs read is a standing pair with its
// reason.
Startup start_up(const StartupOptions& options);

}  // namespace tessel::launcher
