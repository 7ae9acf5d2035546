// The doc tools, run in this process on the agent-docs building blocks: docs
// refresh, doc list/get/save/delete and learn on the docs canvas, and the
// standing_docs digest and setup note that ride on ordinary tool results.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/engine.hpp"
#include "refresh/refresh.hpp"

namespace tessel::doctools {

// The docs state of one connection: its settings and the digest's refresh schedule.
class Session {
 public:
  explicit Session(refresh::DocsConfig config,
                   std::function<double()> clock = core::monotonic_seconds);

  const refresh::DocsConfig& config() const { return config_; }
  refresh::RefreshState& schedule() { return schedule_; }

 private:
  refresh::DocsConfig config_;
  refresh::RefreshState schedule_;
};

// True for the tools that run here: tessel_docs_refresh, tessel_doc_list,
// tessel_doc_get, tessel_doc_save, tessel_doc_delete and tessel_learn.
bool is_doc_tool(std::string_view name);

// Runs one doc tool on the docs canvas (client is the connection's client).
// ToolInputError for a bad call; engine failures pass through.
Json run_doc_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                  Session& session);

// Adds "standing_docs" (when the schedule says it is due) and "setup" (while the
// docs canvas holds no doc) to an ordinary tool result. Never fails.
void annotate_result(Json& result, engine::TesselClient& client, Session& session) noexcept;

}  // namespace tessel::doctools
