// Our MCP protocol layer: a server object with the four request handlers the
// Tessel server registers, served as JSON-RPC 2.0 over newline-delimited UTF-8
// on stdio (or any pair of file descriptors).
//
// Threads: the reader answers every request itself, one line at a time, so no
// handler may block. A tools/call handler either answers at once or hands back
// the blocking part of the call, which joins its limiter's line on the reader
// thread, in the order the lines arrive, and runs on one of the limiter's
// worker threads (limiter.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
// The one version of these with JSON-RPC batches: a connection that negotiated
// it is served batches; on every other one an array is an invalid request.
inline constexpr std::string_view BATCH_VERSION = "2025-03-26";

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
// Implementation-defined server error: the line of waiting tool calls is full.
inline constexpr int SERVER_BUSY = -32000;

// Raised by a handler to refuse a request as the client's fault: answered
// -32602 with the exception's message (e.g. a prompt that is not offered).
// Any other exception from a handler is answered -32603 "Internal error", and
// only its type name is logged.
TESSEL_ERROR_KIND(InvalidParams, Error);

// A prompt rendered now, or an answer written in advance.
using PromptAnswer = std::variant<GetPromptResult, RawResult>;
// The prompt name and the request's "arguments" (none when absent or null).
using GetPromptHandler =
    std::function<PromptAnswer(const std::string& name, const std::optional<Json>& arguments)>;

// The blocking part of a tool call: it waits in `limiter`'s line and then runs
// on a worker thread holding `slot`, which it may give back before it returns.
// The limiter belongs to the server that made the call, and the handlers keep
// it: a call never owns it, so the limiter is never let go of on one of its
// own workers, and when it goes it ends every run it started.
struct QueuedCall {
  std::weak_ptr<CapacityLimiter> limiter;
  std::function<CallToolAnswer(CapacityLimiter::Slot& slot)> run;
};
// What a tools/call handler gives back on the reader thread: the answer, or the
// part of the call that has to wait for a slot.
using CallStart = std::variant<CallToolAnswer, QueuedCall>;
// The tool name and the request's "arguments" (none when absent or null).
using CallToolHandler =
    std::function<CallStart(const std::string& name, const std::optional<Json>& arguments)>;

struct ServerOptions {
  // Sent in the initialize answer; left out when empty.
  std::string instructions = {};
  // serverInfo.version of the initialize answer.
  std::string version = "0.0.0";
};

// The server object: a name, the options, the two lists and two handlers. The
// answers that never change (initialize, tools/list, prompts/list) are written
// as JSON text here, once. A request whose list or handler is not registered
// is answered -32601. Register everything before serving: a connection works
// with what is registered when it starts. Registering again replaces it.
class Server {
 public:
  explicit Server(std::string name, ServerOptions options = {});

  // The registrars of tools/list and prompts/list (their fixed lists) and of
  // prompts/get and tools/call (their handlers).
  void list_tools(const std::vector<Tool>& tools);
  void list_prompts(const std::vector<Prompt>& prompts);
  void get_prompt(GetPromptHandler handler);
  void call_tool(CallToolHandler handler);

  const std::string& name() const noexcept { return name_; }
  const ServerOptions& options() const noexcept { return options_; }

  // What a connection serves: the fixed answers' JSON texts and the handlers.
  struct Handlers {
    // The initialize result for each of PROTOCOL_VERSIONS, in that order.
    std::vector<std::string> initialize;
    std::optional<std::string> list_tools;
    std::optional<std::string> list_prompts;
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

// Most tools/call requests of one connection that wait for a slot at once; the
// next one is answered SERVER_BUSY.
inline constexpr std::size_t MAX_WAITING_CALLS = 10'000;

struct ServeOptions {
  std::size_t max_line = MAX_LINE_BYTES;
  std::chrono::milliseconds grace = SHUTDOWN_GRACE;
  std::size_t max_waiting = MAX_WAITING_CALLS;
};

// Serves one connection: reads messages from in_fd and writes answers to out_fd
// (each one line) until end of input, a read error or a failed write (which
// also wakes a read waiting for input, wherever the write failed). Then it
// lets running tools/call requests finish for up to `grace` and returns the
// number it abandoned (their answers are never written), a call whose answer
// is stuck in a write to a peer that stopped reading included. A write to a
// pipe that takes nothing for `grace` after in_fd hung up fails, so a peer
// that closed our input and stopped reading ends the serving even when the
// reader itself was writing. The descriptors stay open.
std::size_t serve(const Server& server, int in_fd, int out_fd, ServeOptions options = {});

// Serves the process's stdin and stdout. First it takes the real stdout for
// itself (dup) and points descriptor 1 at stderr, so stray writes to stdout
// cannot reach the wire; it ignores SIGPIPE and restores the default action of
// SIGTERM, which ends the process at once. Returns 0 at end of input; when
// calls had to be abandoned it ends the process with status 0 instead, since
// their threads may still be running.
int run_stdio(const Server& server, ServeOptions options = {});

}  // namespace tessel::mcp
