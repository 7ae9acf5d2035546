// Profile names read and refused.
#include "core/profile.hpp"

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/format.hpp"

namespace tessel::core {

std::optional<Profile> find_profile(std::string_view name) {
  for (std::size_t i = 0; i < PROFILE_NAMES.size(); ++i) {
    // The index is the enum value, so "lean" at 1 becomes Profile::lean; reordering only the array
    // or only the enum would return the wrong profile.
    if (PROFILE_NAMES[i] == name) return static_cast<Profile>(i);
  }
  return std::nullopt;
}

Profile parse_profile(std::string_view name) {
  if (const std::optional<Profile> profile = find_profile(name)) return *profile;
  // Built from PROFILE_NAMES, so a name added there is both accepted and listed.
  throw LookupError("unknown tool profile " + quote(name) +
                    "; known: " + list_value({PROFILE_NAMES.begin(), PROFILE_NAMES.end()}));
}

}  // namespace tessel::core
