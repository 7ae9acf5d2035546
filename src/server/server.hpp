// The MCP server of one connection: derives the connection's surface state once,
// answers tools/list, prompts/list, prompts/get and tools/call from it, hands
// tool runs to the MCP layer with the number that may run at once, and
// assembles the instructions text. Also the instructions text, prompt selection and tool manifest
// of any settings, for callers that need no server.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "mcp/mcp.hpp"
#include "prompts/prompts.hpp"
#include "refresh/refresh.hpp"
#include "runtime/runtime.hpp"
#include "surfaces/surfaces.hpp"
#include "synctools/synctools.hpp"

namespace tessel::server {

// The default of ServerOptions::tool_concurrency: the tool runtime's.
inline constexpr int DEFAULT_TOOL_CONCURRENCY = runtime::DEFAULT_TOOL_CONCURRENCY;

struct ServerOptions {
  std::string name = "tessel";
  bool readonly = false;
  bool strict = false;  // passed unchanged to every tool run
  // Slots of the capacity limiter: max(1, to_int(tool_concurrency)).
  Json tool_concurrency = DEFAULT_TOOL_CONCURRENCY;
  std::string profile = "full";  // "full", "lean" or "compact"
  NameSet absent = {};           // tools absent on this engine
  std::optional<Json> key = {};  // key identity, passed unchanged to every tool run
  std::optional<refresh::StandingDocs> standing = {};
  // The doc tools' settings; the connection keeps its digest schedule from them.
  refresh::DocsConfig docs = {};
  // Where the repository-sync tools write; none when no export root is set.
  std::optional<synctools::SyncSettings> sync = {};
};

// The server of one connection, not yet serving: its name, its instructions text,
// its four handlers and the number of tool runs it lets go at once. The client
// is borrowed and must outlive the server and whatever serves it; the same
// instance goes to every tool run, and the tool runs borrow the server, whose
// serving ends every run before it returns. Fails with the surface builder's
// LookupError for an unknown profile, and with ValueError/TypeError when
// tool_concurrency has no integer value (after the surface state was derived).
mcp::Server build_server(engine::TesselClient& client, const ServerOptions& options = {});

// How the engine client may read the results of tool runs on a connection of
// this profile (engine::HttpClientOptions::kept_results). Only a compact
// connection looks into a result past its top: its tagging reads "next_call"
// and "_notes", which stay trees, and its respelling changes the texts of kept
// values where they are (core::rewrite_kept). Every other container, and on
// any other profile every container below the top, may be a kept text.
core::KeepOptions result_keeping(core::Profile profile);

struct InstructionsOptions {
  bool readonly = false;
  std::string profile = "full";  // a name that is no profile reads as "full"
  NameSet absent = {};
  std::optional<refresh::StandingDocs> standing = {};
};

// The instructions text of a connection: the server instructions rendered for the
// visible tools (the full profile's on a compact connection, with the compact
// rewrites, display names and the alias paragraph), then, when a standing pair is
// given and tessel_docs_refresh is visible, "\n\n" and the handshake text.
std::string instructions_for(const InstructionsOptions& options = {});

// Whether a connection of these settings shows standing docs: true exactly when
// tessel_docs_refresh is visible (on a compact connection, among the full
// profile's tools), which is when instructions_for appends the handshake text
// over a standing pair. `standing` is not looked at. For the caller that reads the
// standing docs only when they will be shown.
bool shows_standing_docs(const InstructionsOptions& options);

struct PromptsOptions {
  bool readonly = false;
  bool lean = false;
};

// The prompts a surface offers, in table order (entries of prompts::PROMPTS()):
// none on read-only or lean connections; otherwise each prompt whose text,
// rendered with every argument "x", names only registry tools that are members
// of the surface's tools (the opt-in tools aside).
std::vector<const prompts::Prompt*> prompts_for(const surfaces::Surface& surface,
                                                const PromptsOptions& options = {});

struct ManifestOptions {
  bool readonly = false;
  std::string profile = "full";
  NameSet absent = {};
};

// One entry per surface tool: {"name", "title", "description", "input_schema",
// "annotations", "writes", "members", "ops"}. Fails like build_surface.
Json tool_manifest(const ManifestOptions& options = {});

namespace detail {

// The tools a prompt may name without needing them on the surface.
const NameSet& OPT_IN_TOOLS();
// The name of every registry tool.
const NameSet& ALL_TOOL_NAMES();

// What a server derives once from its settings and reads on every request.
struct SurfaceState {
  SurfaceState(core::Profile profile, bool readonly, NameSet absent, bool lean, bool compact);

  core::Profile profile;
  bool readonly;
  NameSet absent;
  bool lean;
  bool compact;
  surfaces::Surface surface;
  surfaces::DisplayFn disp;
  std::string aliases;  // "" unless compact
  std::vector<const prompts::Prompt*> prompts;
};

// What the handlers of one server read; fixed once the server is built.
struct Connection {
  Connection(engine::TesselClient& client_, runtime::RunOptions run_, SurfaceState derived_,
             std::size_t slots_)
      : client(client_),
        run(std::move(run_)),
        readonly(run.readonly),
        lean(derived_.lean),
        compact(derived_.compact),
        derived(std::move(derived_)),
        slots(slots_) {}

  engine::TesselClient& client;
  runtime::RunOptions run;  // readonly, strict, profile, absent, aliases, key
  bool readonly;
  bool lean;
  bool compact;
  SurfaceState derived;
  // Tool runs at once: the slots of the capacity limiter that serves the server.
  std::size_t slots;
  // prompts/get of each offered prompt without arguments, written once.
  std::map<std::string, mcp::RawResult, std::less<>> fixed_prompts = {};
};

// A compact family call's result readdressed to the family tool: "op" set to the
// op that ran, "_notes.ignored_arguments" when `ignored` is not empty, a
// "next_call" of the member turned into a call of the family with that op, and
// the member's name in "warning" replaced by its call form. `result` is
// taken apart: its untouched entries move into the answer. LookupError when the
// surface has no such family and op; TypeError for a "_notes" or next-call
// "arguments" entry that is set but no object (then nothing is changed).
Json tag_op(Json result, const std::string& family, const std::string& member,
            const surfaces::Surface& surface, const std::vector<std::string>& ignored = {});

// The four handlers' work, over one connection. The lists are the fixed answers
// of tools/list and prompts/list.
std::vector<mcp::Tool> list_tools(const Connection& c);
std::vector<mcp::Prompt> list_prompts(const Connection& c);
mcp::GetPromptResult get_prompt(const Connection& c, const std::string& name,
                                const std::optional<Json>& arguments);
// On the reader thread: resolves the call and answers a refusal or the grammar
// at once; otherwise hands back the tool run, which borrows c, and then the
// tagging and respelling, the error answer included, which run on the worker
// that ran the tool. The run's engine requests end when its stop token is
// stopped (the call was cancelled); engine::Cancelled then passes on unlogged.
// A failed call's warning is logged once its answer was written.
mcp::CallStart call_tool(const Connection& c, const std::string& tool_name,
                         const std::optional<Json>& arguments);

// Slots for a tool_concurrency value: max(1, to_int(value)); ValueError for a
// text that is no whole decimal number, TypeError for null, lists and objects.
std::size_t slots_for(const Json& tool_concurrency);

// The connection context of build_server: the surface state derived from the
// options, then slots_for(tool_concurrency), then the settings of every tool run. Fails as
// build_server does after its instructions step.
std::shared_ptr<Connection> connect(engine::TesselClient& client,
                                    const ServerOptions& options = {});

}  // namespace detail
}  // namespace tessel::server
