/*
 * Works out from an engine's answers which role, scopes and features the client has and whether
 * pages are served. The whoami answer comes first; a non-empty "capabilities" list in it settles
 * the pages question, and without one a one-item page listing is tried as a probe. The resulting
 * pages flag then decides which tool names absent() reports and what banner() says.
 */
#include "capabilities/capabilities.hpp"

#include <exception>
#include <utility>

#include "core/format.hpp"

namespace tessel::capabilities {
namespace {

// A member of a map answer; null when absent or when the answer is no map.
Json member(const Json& map, const char* name) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(name);
  return it == map.end() ? Json(nullptr) : *it;
}

// The items of a list member; a value that is empty or no list gives none.
Json items(const Json& map, const char* name) {
  Json v = member(map, name);
  return v.is_array() ? v : Json::array();
}

}  // namespace

const NameSet& NEEDS_PAGES() {
  static const NameSet names = {
      "tessel_page_list",    "tessel_page_get",     "tessel_page_create", "tessel_page_write",
      "tessel_page_append",  "tessel_page_update",  "tessel_page_delete", "tessel_page_insert",
      "tessel_page_move",    "tessel_page_rename",  "tessel_page_meta",   "tessel_page_restore",
      "tessel_page_removed", "tessel_docs_refresh", "tessel_doc_list",    "tessel_doc_get",
      "tessel_doc_save",     "tessel_doc_delete",   "tessel_learn",       "tessel_docs_export",
      "tessel_page_export",  "tessel_page_import",
  };
  return names;
}

// Features, pages and source stay out of the key, so results that differ only in those have equal
// keys.
Json Capabilities::key() const {
  if (role.empty() && scopes.empty()) return Json::object();
  return Json{{"role", role}, {"scopes", scopes}};
}

// Both sets are function statics, so the reference outlives this object.
const NameSet& Capabilities::absent() const {
  static const NameSet none;
  return pages ? none : NEEDS_PAGES();
}

std::string Capabilities::banner() const {
  std::string line = pages ? "pages served" : "NO pages on this engine (page/doc tools hidden)";
  line += " \u00b7 via ";
  line += source;
  return line;
}

Capabilities resolve(engine::TesselClient& client) { return resolve_with_cause(client).caps; }

Resolution resolve_with_cause(engine::TesselClient& client) {
  Json who;
  try {
    who = client.whoami();
  } catch (const std::exception&) {
    // No probe follows a failed whoami; the exception is kept for the caller instead of being
    // thrown.
    return {.caps = {}, .fail_open_cause = std::current_exception()};
  }
  if (!core::truthy(who)) who = Json::object();

  Capabilities caps;
  const Json role = member(who, "role");
  caps.role = core::truthy(role) ? core::strip(core::text_form(role)) : "";
  for (const Json& scope : items(who, "scopes")) {
    // Scopes that are not strings are dropped, while features below are turned into text.
    if (scope.is_string() && core::truthy(scope)) caps.scopes.push_back(scope.get<std::string>());
  }
  std::vector<std::string> features;
  for (const Json& feature : items(who, "features")) {
    if (core::truthy(feature)) features.push_back(core::text_form(feature));
  }
  caps.features = core::sorted(std::move(features));

  const Json declared = member(who, "capabilities");
  // An empty list counts as undeclared and goes on to the probe. [" Pages "] gives true,
  // ["search"] gives false, both without a probe.
  if (declared.is_array() && !declared.empty()) {
    caps.pages = false;
    for (const Json& item : declared) {
      if (item.is_string() && core::lower(core::strip(item.get<std::string>())) == "pages") {
        caps.pages = true;
      }
    }
    caps.source = "capabilities";
    return {.caps = std::move(caps)};
  }

  const std::optional<bool> probed = detail::probe_pages(client);
  // An undecided probe keeps pages on; only a definite false turns them off.
  caps.pages = probed.value_or(true);
  caps.source = probed ? "probe" : std::string(detail::UNDECIDED);
  return {.caps = std::move(caps)};
}

namespace detail {

std::optional<bool> probe_pages(engine::TesselClient& client) {
  try {
    client.list_pages({.limit = 1});
    return true;
  } catch (const engine::StatusError& e) {
    // A 403 or 500 still counts as pages served. A 404 means no pages, unless the canvas itself is
    // missing, which leaves the question open.
    if (e.response().status != 404) return true;
    if (engine::canvas_missing(e.response())) return std::nullopt;
    return false;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail
}  // namespace tessel::capabilities
