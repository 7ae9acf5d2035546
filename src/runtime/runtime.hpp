// The tool runtime: runs one underlying tool through the engine client, and
// turns any failure into the agent-facing error payload.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/text.hpp"
#include "doctools/doctools.hpp"
#include "engine/engine.hpp"
#include "synctools/synctools.hpp"

namespace tessel::runtime {

// A bad call by the agent; the message is a complete sentence addressed to it.
// Defined in core so that the local tool modules below the runtime raise it too.
using tessel::ToolInputError;

// An engine failure of one tool run, told for the agent: what failed, why, and
// whether a retry is safe. The type name is the engine failure's own
// ("ReadTimeout", "StatusError", ...).
class EngineFailure : public Error {
 public:
  EngineFailure(const std::string& explanation, std::string kind)
      : Error(explanation), kind_(std::move(kind)) {}
  std::string_view type_name() const noexcept override { return kind_; }

 private:
  std::string kind_;
};

struct RunOptions {
  bool readonly = false;
  bool strict = false;
  core::Profile profile = core::Profile::full;
  NameSet absent = {};
  std::string aliases = {};      // the connection's alias lines ("" unless compact)
  std::optional<Json> key = {};  // key identity: none, {} or {"role", "scopes"}
  // The connection's docs state: the doc tools' settings and the digest schedule.
  // None: the doc tools run with the default settings and no digest rides along.
  std::shared_ptr<doctools::DocsState> docs = {};
  // Where the repository-sync tools write; none when no export root is set.
  std::optional<synctools::SyncSettings> sync = {};
};

// Default number of concurrent tool runs of one server. Every run blocks on one
// request to the local engine, which serves a single user; a waiting run costs
// no CPU and the workers are a fixed set. More slots than this only pile calls
// into the engine's own queue.
inline constexpr int DEFAULT_TOOL_CONCURRENCY = 8;

// Runs one tool, blocking: client.call_tool(name, args, context) with the context
//   {"readonly": bool, "strict": bool, "profile": its name, "key": null | {} |
//    {"role", "scopes"}, "aliases": text, "docs_tool": bool}
// (docs_tool: the tool works on the docs canvas). Before that it raises
// ToolInputError, in this order, for a name that is no tool, a tool that writes
// on a read-only connection, a tool in absent and, on the lean profile, a tool
// outside the lean set. A tool that only reads is run once more when the engine
// dropped its request with a kept connection (TransportError::stale(): nothing
// of an answer came). An engine failure (HttpError) becomes an EngineFailure that
// explains it, saying a retry is safe only when nothing was sent or the request
// that failed only read (a GET, which a write tool makes before it writes); a
// request stopped by the thread's StopScope (Cancelled) and anything else pass
// through. With a docs state, every call counts toward the digest, a failed one
// too; a forwarded tool's result carries it (doctools::annotate_result).
Json run_tool(const std::string& name, engine::TesselClient& client, const Json& args,
              const RunOptions& options);

// The error payload of any failure: {"type": <stable type name>, "message": <text>}.
// A ToolInputError keeps its sentence; engine failures and anything else get a
// fixed sentence by kind (a status failure names its status code), never the
// error's own text, so no key or header value can reach the agent. Never fails.
Json map_error(const std::exception& error) noexcept;

}  // namespace tessel::runtime
