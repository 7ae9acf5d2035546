// The tool profile of a connection, read once from its name.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tessel::core {

enum class Profile { full, lean, compact };

// The names of the profiles, in the order of the enum, which is the order the
// refusal of an unknown one lists them.
inline constexpr std::array<std::string_view, 3> PROFILE_NAMES = {"full", "lean", "compact"};

constexpr std::string_view profile_name(Profile profile) {
  return PROFILE_NAMES[static_cast<std::size_t>(profile)];
}

// The profile of exactly this name (case matters); none for any other text.
std::optional<Profile> find_profile(std::string_view name);

// The profile of exactly this name; LookupError otherwise, for "Compact":
// "unknown tool profile 'Compact'; known: ['full', 'lean', 'compact']".
Profile parse_profile(std::string_view name);

}  // namespace tessel::core
