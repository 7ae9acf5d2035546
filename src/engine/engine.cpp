#include "engine/engine.hpp"

#include <strings.h>

namespace tessel::engine {
namespace {

thread_local std::stop_token current;

}  // namespace

StopScope::StopScope(std::stop_token stop) : previous_(std::exchange(current, std::move(stop))) {}

StopScope::~StopScope() { current = std::move(previous_); }

std::stop_token current_stop() noexcept { return current; }

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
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

}  // namespace tessel::engine
