// The tool runtime: runs one underlying tool through the engine client, and
// turns any failure into the agent-facing error payload.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"

namespace tessel::runtime {

// A bad call by the agent; the message is a complete sentence addressed to it.
class ToolInputError : public Error {
 public:
  using Error::Error;
  std::string_view type_name() const noexcept override { return "ToolInputError"; }
};

struct RunOptions {
  bool readonly = false;
  bool strict = false;
  std::string profile = "full";
  NameSet absent;
  std::string aliases;      // the connection's alias lines ("" unless compact)
  std::optional<Json> key;  // key identity: none, {} or {"role", "scopes"}
};

// Default number of concurrent tool runs of one server.
inline constexpr int DEFAULT_TOOL_CONCURRENCY = 4;

// Runs one tool, blocking. Raises ToolInputError for a tool this connection
// hides, and whatever the engine client raises.
Json run_tool(const std::string& name, engine::TesselClient& client, const Json& args,
              const RunOptions& options);

// The error payload for any failure; never fails, holds only JSON values and no secret.
Json map_error(const std::exception& error) noexcept;

}  // namespace tessel::runtime
