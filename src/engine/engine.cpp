/*
 * Holds one stop token per thread, which scopes swap in and out and requests read as they start,
 * and looks up answer headers and the missing-canvas signal.
 */
#include "engine/engine.hpp"

#include <strings.h>

namespace tessel::engine {
namespace {

thread_local std::stop_token current;

}  // namespace

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(current, std::move(stop))) {}

// Scopes must end on the thread that made them, innermost first, or the wrong token is put back.
StopScope::~StopScope() { current = std::move(previous_); }

std::stop_token current_stop() noexcept { return current; }

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Without the size check the key "Content" would match the name "Content-Type", as only
    // key.size() bytes are compared.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string* value = find_header(headers, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

Json Response::json() const { return core::parse_json(body); }

bool canvas_missing(const Response& response) {
  if (response.status != 404) return false;
  if (response.header("X-Tessel-Error") == "canvas_not_found") return true;
  // A 404 body that is not JSON gives false here, where json() would throw.
  const std::optional<Json> body = core::try_parse_json(response.body);
  if (!body || !body->is_object()) return false;
  const auto it = body->find("detail");
  return it != body->end() && it->is_string() &&
         it->get_ref<const std::string&>() == "canvas not found";
}

}  // namespace tessel::engine
