// The public entry points: the module's work over the real tool registry.
#include "surfaces/surfaces.hpp"

#include "tools/tools.hpp"

namespace tessel::surfaces {

namespace detail {

const Registry& registry() {
  // A throw here leaves the static unset, so every later use fails the same way.
  static const Registry reg = make_registry(tools::TOOLS(), tools::BY_NAME(), tools::visible_tools);
  return reg;
}

}  // namespace detail

const std::string& PAGE_GRAMMAR() { return detail::registry().page_grammar; }
const std::string& PAGE_CREATE_SHORT() { return detail::registry().page_create_short; }

Surface build_surface(std::string_view profile, const SurfaceOptions& options) {
  return build_surface(core::parse_profile(profile),
                       options);  // refused before the registry is asked
}

Surface build_surface(core::Profile profile, const SurfaceOptions& options) {
  return detail::build_surface(detail::registry(), profile, options);
}

std::pair<std::string, Json> resolve_call(const Surface& surface, std::string_view name,
                                          const Json& args) {
  return detail::resolve_call(detail::registry(), surface, name, args);
}

std::vector<std::string> ignored_args(const Surface& surface, std::string_view name,
                                      const Json& args) {
  return detail::ignored_args(detail::registry(), surface, name, args);
}

}  // namespace tessel::surfaces
