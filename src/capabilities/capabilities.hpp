// What the Tessel engine and the API key allow: the capabilities record, the
// tools that need pages, and the probe that fills the record from the engine.
// The launcher hands `absent()` and `key()` unchanged to the server builder and
// may show `banner()` as its status line.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"

namespace tessel::capabilities {

// The 22 tools hidden on an engine that serves no pages.
const NameSet& NEEDS_PAGES();

// What the engine and the key allow. A default-made record is the fail-open
// record: pages served, no features, source "fail-open", no role, no scopes.
struct Capabilities {
  bool pages = true;
  std::vector<std::string> features{};  // sorted by code point
  std::string source = "fail-open";     // "fail-open", "capabilities", "probe" or "undecided"
  std::string role{};
  std::vector<std::string> scopes{};

  // The key identity: {} when role and scopes are both empty, otherwise
  // {"role": role, "scopes": [...]} in that order. A new value at every call.
  Json key() const;
  // The absent-tool set: empty when pages are served, otherwise NEEDS_PAGES().
  const NameSet& absent() const;
  // The status line, e.g. "pages served · via fail-open" or
  // "NO pages on this engine (page/doc tools hidden) · via probe".
  std::string banner() const;

  bool operator==(const Capabilities&) const = default;
};

// Asks the engine who the key is and whether it serves pages: whoami(), then at
// most one list_pages(limit 1). Never fails on a failed key lookup (that gives
// the fail-open record); an answer of another shape is read leniently.
Capabilities resolve(engine::TesselClient& client);

// What resolve found, and why it failed open.
struct Resolution {
  Capabilities caps;
  // The key lookup's failure when caps is the fail-open record; null when the key
  // lookup answered (an undecided page probe fails open without a cause).
  std::exception_ptr fail_open_cause = nullptr;
};

// resolve, also handing back the failure that made it fail open:
// resolve_with_cause(client).caps == resolve(client).
Resolution resolve_with_cause(engine::TesselClient& client);

namespace detail {

// The `source` of a record whose page probe could not decide (pages stay served).
inline constexpr std::string_view UNDECIDED = "undecided";

// Whether pages are served, from one list_pages(limit 1): true when it answers or
// fails with a status other than 404; false on a 404 without the missing-canvas
// signal; none on a 404 with it, and on every other failure.
std::optional<bool> probe_pages(engine::TesselClient& client);

}  // namespace detail
}  // namespace tessel::capabilities
