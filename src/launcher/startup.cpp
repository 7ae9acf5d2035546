#include "launcher/startup.hpp"

#include "core/errors.hpp"
#include "core/secrets.hpp"
#include "doctools/doctools.hpp"

namespace tessel::launcher {

std::string fail_open_line(const std::exception& e, const std::string& origin) {
  std::string line = "tessel-mcp: fail-open: " + doctools::failure_reason(e);
  if (dynamic_cast<const engine::ConnectError*>(&e)) line += " at " + origin;
  return core::redact_secrets(line);
}

Json KeyLookupWitness::whoami() {
  try {
    return inner_.whoami();
  } catch (const std::exception& e) {
    fail_open_ = fail_open_line(e, origin_);
    throw;
  }
}

}  // namespace tessel::launcher
