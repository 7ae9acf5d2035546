/*
 * Asks the engine what it can do and, when the result calls for it, fetches the standing docs,
 * with one deadline over both steps. The order matters: the probe's capabilities feed the absent
 * set, and that set helps decide whether the docs are read at all. A failed probe is turned into a
 * printable line, and start-up carries on with the capabilities it returned.
 */
#include "launcher/startup.hpp"

#include <algorithm>
#include <utility>

#include "core/errors.hpp"
#include "core/secrets.hpp"
#include "doctools/doctools.hpp"
#include "explain/explain.hpp"

namespace tessel::launcher {

std::string fail_open_line(const std::exception& e, const std::string& origin) {
  std::string line = "tessel-mcp: fail-open: " + explain::failure_reason(e);
  // A name that does not resolve is named in the reason itself.
  const auto* connect = dynamic_cast<const engine::ConnectError*>(&e);
  if (connect != nullptr && connect->breakage() == engine::Breakage::refused) {
    line += " at " + origin;
  }
  // Redaction comes last, so the reason and the origin are both covered.
  return core::redact_secrets(line);
}

ClientMaker http_clients(std::string url, std::string api_key) {
  // The closure owns its URL and key and builds a new client at each call, so it may outlive the
  // caller's strings.
  return [url = std::move(url), key = std::move(api_key)](const engine::HttpClientOptions& o) {
    return std::make_shared<engine::HttpClient>(url, key, o);
  };
}

Startup start_up(const StartupOptions& options) {
  const double deadline = options.clock() + STARTUP_SECONDS;

  Startup out;
  const auto probe_client = options.make_client({.connect_timeout = 2.0,
                                                 .write_timeout = 5.0,
                                                 .read_timeout = 5.0,
                                                 .deadline = deadline,
                                                 .clock = options.clock});
  capabilities::Resolution probe = capabilities::resolve_with_cause(*probe_client);
  out.caps = std::move(probe.caps);
  if (probe.fail_open_cause) {
    // An exception_ptr is inspected by rethrowing it; catching by reference keeps the dynamic type
    // that fail_open_line() tests for.
    try {
      std::rethrow_exception(probe.fail_open_cause);
    } catch (const std::exception& e) {
      out.fail_open = fail_open_line(e, options.origin);
    }
  }

  out.absent = out.caps.absent();
  out.absent.insert(options.absent.begin(), options.absent.end());
  out.docs =
      server::shows_standing_docs({.readonly = options.readonly,
                                   .profile = std::string(core::profile_name(options.profile)),
                                   .absent = out.absent});
  if (out.docs) {
    // Each phase may use the full STARTUP_SECONDS, so after a slow probe the shared deadline is
    // the tighter limit: with 3 s spent, the scan's budget is STARTUP_SECONDS minus 3.
    const auto docs_client = options.make_client({.connect_timeout = STARTUP_SECONDS,
                                                  .write_timeout = STARTUP_SECONDS,
                                                  .read_timeout = STARTUP_SECONDS,
                                                  .deadline = deadline,
                                                  .canvas = options.docs_canvas,
                                                  .clock = options.clock});
    // No request of the scan outlives the deadline, and the scan stops at it.
    out.standing = doctools::read_standing(
        *docs_client,
        {.budget_seconds = std::max(0.0, deadline - options.clock()), .clock = options.clock});
  }
  return out;
}

}  // namespace tessel::launcher
