#include "launcher/startup.hpp"

#include "core/errors.hpp"
#include "core/secrets.hpp"

namespace tessel::launcher {

std::string failure_reason(const std::exception& e) {
  std::string reason;
  if (dynamic_cast<const engine::TimeoutError*>(&e)) {
    reason = "the engine did not answer in time";
  } else if (const auto* s = dynamic_cast<const engine::StatusError*>(&e)) {
    const int status = s->response().status;
    reason = status == 401 ? "the engine rejected the API key (HTTP 401)"
                           : "the engine answered HTTP " + std::to_string(status);
  } else if (dynamic_cast<const engine::ConnectError*>(&e)) {
    reason = "the engine is not reachable";
  } else if (const auto* t = dynamic_cast<const engine::TransportError*>(&e)) {
    reason = t->reason();
  } else {
    reason = core::error_type_name(e);
  }
  return core::redact_secrets(reason);
}

std::string fail_open_line(const std::exception& e, const std::string& origin) {
  std::string line = "tessel-mcp: fail-open: " + failure_reason(e);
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
