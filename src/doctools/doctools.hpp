// The doc tools, run in this process on the agent-docs building blocks: docs
// refresh, doc list/get/save/delete and learn on the docs canvas, the
// standing_docs digest and setup note that ride on ordinary tool results, and
// the start-up read of the standing docs for the handshake.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/engine.hpp"
#include "refresh/refresh.hpp"

namespace tessel::doctools {

// Seconds since the epoch, from the wall clock.
double wall_seconds();

struct SessionOptions {
  std::function<double()> clock = core::monotonic_seconds;  // the schedule's and the scan's
  std::function<double()> wall_clock = wall_seconds;        // digest times, learnings dates
  // The longest a call waits for a digest build; a later build's digest rides on
  // the next ordinary result.
  double budget_seconds = refresh::DIGEST_BUILD_BUDGET_SECONDS;
};

// The docs state of one connection: its settings, the digest's refresh schedule,
// a digest that finished after its call, and whether the docs canvas holds a doc.
// Shared with the digest build's own thread, which may outlive the call.
class Session {
 public:
  explicit Session(refresh::DocsConfig config, SessionOptions options = {});

  const refresh::DocsConfig& config() const;
  // The session's wall clock, in seconds since the epoch.
  double wall_time() const;
  // Waits up to `seconds` for a digest build still under way; true when none is.
  bool wait_for_build(double seconds);
  // What a doc tool learned about `canvas`: whether it holds a visible doc.
  // Only the configured docs canvas counts.
  void saw_docs(const std::string& canvas, bool any);

  // The state the digest build shares; defined in session.cpp.
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// True for the tools that run here: tessel_docs_refresh, tessel_doc_list,
// tessel_doc_get, tessel_doc_save, tessel_doc_delete and tessel_learn.
bool is_doc_tool(std::string_view name);

// Runs one doc tool on the docs canvas: the call's "canvas" argument, else the
// configured one (client is the connection's client). ToolInputError for a bad
// call or a refused save; engine failures pass through.
Json run_doc_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                  Session& session);

// On an ordinary tool result (an object), when docs are enabled: adds
// "standing_docs" when the schedule says a digest is due (waiting for its build
// at most the session's budget) or a late one is ready, and, with `setup`,
// "setup" while the docs canvas is known to hold no doc. Keys the result already
// has are kept. Never fails.
void annotate_result(Json& result, engine::TesselClient& client, Session& session,
                     bool setup = true) noexcept;

// A short clause for a failed engine request, safe to show: "the engine did not
// answer in time", "the engine rejected the API key (HTTP 401)", "the engine
// answered HTTP 500", "the engine is not reachable", the client's own reason for
// a broken connection, or the error's type name. Never holds the API key.
std::string failure_reason(const std::exception& e);

// Scans the docs canvas that docs_client addresses. A canvas that does not exist
// yet holds no docs; a scan cut short by the page cap or the time budget is no
// complete set and reads as a failure with its reason, e.g. "the docs canvas
// holds more than 50 pages". Never fails.
refresh::StandingDocs read_standing(engine::TesselClient& docs_client,
                                    const refresh::RegistryOptions& options = {});

namespace detail {

// One scan of a docs canvas.
struct DocsScan {
  std::vector<refresh::DocInfo> docs{};
  Json notes = Json::object();  // the registry notes
  bool missing = false;         // the canvas does not exist yet

  // Neither cut by the page cap nor by the time budget.
  bool complete() const;
};

// derive_registry, with the engine's missing-canvas signal read as an empty,
// missing canvas. Other engine failures pass through.
DocsScan scan_docs(engine::TesselClient& docs_client, const refresh::RegistryOptions& options = {});

}  // namespace detail
}  // namespace tessel::doctools
