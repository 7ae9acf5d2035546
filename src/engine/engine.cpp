#include "engine/engine.hpp"

#include <strings.h>

namespace tessel::engine {

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

Json Response::json() const { return core::parse_json(body); }

}  // namespace tessel::engine
