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
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/engine.hpp"
#include "refresh/refresh.hpp"

namespace tessel::doctools {

// The longest a doc write waits for another write of the same doc through the
// same connection to end; then it is refused with nothing written. A write that
// keeps its doc longer is one whose engine request hangs.
inline constexpr double WRITE_WAIT_SECONDS = 15.0;

struct DocsStateOptions {
  std::function<double()> clock = core::monotonic_seconds;  // the schedule's and the scan's
  std::function<double()> wall_clock = core::wall_seconds;  // digest times, learnings dates
  // The longest a call waits for a digest build; a later build's digest rides on
  // the next result that can carry it.
  double budget_seconds = refresh::DIGEST_BUILD_BUDGET_SECONDS;
  double write_wait_seconds = WRITE_WAIT_SECONDS;
};

// The docs state of one connection: its settings, the digest's refresh schedule,
// a digest that finished after its call, whether the docs canvas holds a doc,
// and which docs a call is writing. Owns the thread digest builds run on, whose
// engine requests run under an engine::StopScope of that thread: destroying the
// state stops a build under way and waits for it to end. Thread-safe.
class DocsState {
 public:
  explicit DocsState(refresh::DocsConfig config, DocsStateOptions options = {});
  ~DocsState();
  DocsState(const DocsState&) = delete;
  DocsState& operator=(const DocsState&) = delete;

  const refresh::DocsConfig& config() const;
  const DocsStateOptions& options() const;
  // The state's wall clock, in seconds since the epoch.
  double wall_time() const;
  // What a doc tool learned about `canvas`: whether it holds a visible doc.
  // Only the configured docs canvas counts.
  void saw_docs(const std::string& canvas, bool any);

  // The writes of one doc of one canvas, held for one call; let go when it goes.
  class WriteHold {
   public:
    WriteHold(WriteHold&& other) noexcept;
    WriteHold& operator=(WriteHold&&) = delete;
    ~WriteHold();

   private:
    friend class DocsState;
    WriteHold(DocsState* state, std::string key) : state_(state), key_(std::move(key)) {}
    DocsState* state_;
    std::string key_;
  };
  // Holds the writes of `doc` on `canvas` once no other call holds them, waiting
  // at most the options' write_wait_seconds; none when that wait runs out or the
  // calling thread's stop (engine::current_stop) is requested first. Docs are
  // told apart by the name the caller gives, so one caller's names are its keys.
  std::optional<WriteHold> hold_writes(const std::string& canvas, const std::string& doc);

  struct Impl;  // defined in state.cpp

 private:
  friend void annotate_result(Json&, engine::TesselClient&, DocsState&, bool) noexcept;
  friend void count_call(engine::TesselClient&, DocsState&) noexcept;
  std::unique_ptr<Impl> impl_;
};

// True for the tools that run here: tessel_docs_refresh, tessel_doc_list,
// tessel_doc_get, tessel_doc_save, tessel_doc_delete and tessel_learn.
bool is_doc_tool(std::string_view name);

// Runs one doc tool on the docs canvas: the call's "canvas" argument, else the
// configured one (client is the connection's client). ToolInputError for a bad
// call or a refused write (nothing written); engine::Cancelled, with nothing
// written, when the calling thread's stop is requested before a write is sent;
// engine failures pass through.
Json run_doc_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                  DocsState& docs);

// The call that reads back what a doc write would have changed, for the advice
// on a write whose answer never came: tessel_doc_save and tessel_doc_delete
// give tessel_doc_get of their doc, as in "tessel_doc_get(name='plan',
// canvas='Work')" (the canvas only when the call named one); none for the other
// doc tools and for arguments without a text name.
std::optional<std::string> read_call(std::string_view name, const Json& args);

// On the result of a tool call that can carry the digest (an object; anything
// else is only counted), when docs are enabled: counts the call and adds
// "standing_docs" when the schedule says a digest is due (waiting for its build
// at most the budget) or a late one is ready, and, with `setup`, "setup" while
// the docs canvas is known to hold no doc. Keys the result already has are kept.
// Never fails.
void annotate_result(Json& result, engine::TesselClient& client, DocsState& docs,
                     bool setup = true) noexcept;

// Counts a tool call whose result cannot carry the digest (a doc tool's, a
// failed call): a digest that falls due starts building and rides on a later
// result. Does nothing when docs are not enabled. Never fails.
void count_call(engine::TesselClient& client, DocsState& docs) noexcept;

// One scan of a docs canvas.
struct DocsScan {
  std::vector<refresh::DocInfo> docs{};
  Json notes = Json::object();  // the registry notes
  bool missing = false;         // the canvas does not exist yet

  // Neither cut by the page cap nor by the time budget.
  bool complete() const;
};

// derive_registry over the canvas docs_client addresses, with the engine's
// missing-canvas signal read as a canvas that holds nothing yet (missing set,
// no docs, no notes), and a listed page that is gone (404) when it is fetched
// read as no doc: another agent deleted it meanwhile. Every other engine
// failure passes through.
DocsScan scan_docs(engine::TesselClient& docs_client, const refresh::RegistryOptions& options = {});

// Scans the docs canvas that docs_client addresses. A canvas that does not exist
// yet holds no docs; a scan cut short by the page cap or the time budget is no
// complete set and reads as a failure with its reason, e.g. "the docs canvas
// holds more than 50 pages". Never fails.
refresh::StandingDocs read_standing(engine::TesselClient& docs_client,
                                    const refresh::RegistryOptions& options = {});

}  // namespace tessel::doctools
