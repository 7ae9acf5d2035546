// Our MCP protocol layer: a server object with the four request handlers the
// Tessel server registers, served as JSON-RPC 2.0 over newline-delimited UTF-8
// on stdio (or any pair of file descriptors).
//
// Threads: the reader answers initialize, ping, tools/list, prompts/list and
// prompts/get itself, one line at a time, so those handlers must not block.
// Every tools/call runs its handler on a worker thread of its own; the handler
// may block, typically in run_sync under a CapacityLimiter (limiter.hpp), while
// the reader goes on with the next lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "mcp/framing.hpp"
#include "mcp/limiter.hpp"
#include "mcp/protocol.hpp"

namespace tessel::mcp {

// Protocol versions served, newest first. initialize echoes the client's
// version when it is one of these, else answers the first.
inline const std::vector<std::string> PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// Raised by a handler to refuse a request as the client's fault: answered
// -32602 with the exception's message (e.g. a prompt that is not offered).
// Any other exception from a handler is answered -32603 "Internal error", and
// only its type name is logged.
TESSEL_ERROR_KIND(InvalidParams, Error);

using ListToolsHandler = std::function<std::vector<Tool>()>;
using ListPromptsHandler = std::function<std::vector<Prompt>()>;
// The prompt name and the request's "arguments" (none when absent or null).
using GetPromptHandler =
    std::function<GetPromptResult(const std::string& name, const std::optional<Json>& arguments)>;
// The tool name and the request's "arguments" (none when absent or null).
using CallToolHandler =
    std::function<CallToolAnswer(const std::string& name, const std::optional<Json>& arguments)>;

struct ServerOptions {
  // Sent in the initialize answer; left out when empty.
  std::string instructions = {};
  // serverInfo.version of the initialize answer.
  std::string version = "0.0.0";
};

// The server object: a name, the options, and up to four handlers. A request
// whose handler is not registered is answered -32601. Register every handler
// before serving: a connection works with the handlers registered when it
// starts. Registering again replaces the handler.
class Server {
 public:
  explicit Server(std::string name, ServerOptions options = {});

  // The registrars of tools/list, prompts/list, prompts/get and tools/call.
  void list_tools(ListToolsHandler handler);
  void list_prompts(ListPromptsHandler handler);
  void get_prompt(GetPromptHandler handler);
  void call_tool(CallToolHandler handler);

  const std::string& name() const noexcept { return name_; }
  const ServerOptions& options() const noexcept { return options_; }

  struct Handlers {
    ListToolsHandler list_tools;
    ListPromptsHandler list_prompts;
    GetPromptHandler get_prompt;
    CallToolHandler call_tool;
  };
  const Handlers& handlers() const noexcept { return handlers_; }

 private:
  std::string name_;
  ServerOptions options_;
  Handlers handlers_;
};

// How long running tools/call requests may go on after end of input.
inline constexpr std::chrono::milliseconds SHUTDOWN_GRACE{2000};

struct ServeOptions {
  std::size_t max_line = MAX_LINE_BYTES;
  std::chrono::milliseconds grace = SHUTDOWN_GRACE;
};

// Serves one connection: reads messages from in_fd and writes answers to out_fd
// (each one line, whole, in a single write) until end of input, a read error or
// a failed write. Then it lets running tools/call requests finish for up to
// `grace` and returns the number it abandoned (their answers are never
// written). The descriptors stay open.
std::size_t serve(const Server& server, int in_fd, int out_fd, ServeOptions options = {});

// Serves the process's stdin and stdout. First it takes the real stdout for
// itself (dup) and points descriptor 1 at stderr, so stray writes to stdout
// cannot reach the wire; it ignores SIGPIPE and restores the default action of
// SIGTERM, which ends the process at once. Returns 0 at end of input; when
// calls had to be abandoned it ends the process with status 0 instead, since
// their threads may still be running.
int run_stdio(const Server& server, ServeOptions options = {});

}  // namespace tessel::mcp
