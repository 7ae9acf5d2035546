// Our MCP protocol layer: a server object with the four request handlers the
// Tessel server registers, served as JSON-RPC 2.0 over newline-delimited UTF-8
// on stdio (or any pair of file descriptors).
//
// Threads, and who owns them: serve() runs on its caller's thread, the reader,
// which reads every line and answers every request itself (session.hpp), so no
// handler may block. A tools/call handler either answers at once or hands back
// the blocking part of the call as work. serve() owns the connection's call
// runner (calls.hpp), and the runner owns the capacity limiter whose worker
// threads run that work (limiter.hpp) and the answer writer (writer.hpp). As
// serve() ends, the runner asks every run to stop and joins every worker, so no
// thread outlives serve() and work may borrow the server by reference.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "mcp/framing.hpp"
#include "mcp/protocol.hpp"
#include "mcp/writer.hpp"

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

// A tools/call answer, and what its handler does once the answer is written
// (or dropped): its warning of a failed call, so that it never comes first.
struct CallReply {
  template <std::convertible_to<CallToolAnswer> A>
  CallReply(A&& answer_, AfterWrite after_ = {})
      : answer(std::forward<A>(answer_)), after(std::move(after_)) {}
  CallToolAnswer answer;
  AfterWrite after;
};
// What a call leaves to do once its tool has run: work on the result, such as
// the compact tagging, that needs no slot. It runs on the same worker thread,
// after the slot went back.
using CallRest = std::function<CallReply()>;
// The blocking part of a tool call. It waits in the line of the connection's
// call runner and runs on one of its worker threads while it holds a slot,
// which goes back when it returns its reply, or the rest of the call. It may
// borrow the server's state by reference: every run ends before serve()
// returns. When `stop` is stopped (the call was cancelled, or the connection
// ends) it should end soon; what it then returns or throws is not answered.
using CallWork = std::function<std::variant<CallReply, CallRest>(std::stop_token stop)>;
// What a tools/call handler gives back on the reader thread: the answer, or the
// work that has to wait for a slot.
using CallStart = std::variant<CallReply, CallWork>;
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
  // The work of tools/call runs `slots` at a time (at least one).
  void call_tool(CallToolHandler handler, std::size_t slots = 1);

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
    std::size_t call_slots = 1;
  };
  const Handlers& handlers() const noexcept { return handlers_; }

 private:
  std::string name_;
  ServerOptions options_;
  Handlers handlers_;
};

// How long running tools/call requests may go on after end of input; and then,
// asked to stop, how long they get to end.
inline constexpr std::chrono::milliseconds SHUTDOWN_GRACE{2000};

// Most tools/call requests of one connection that wait for a slot at once; the
// next one is answered SERVER_BUSY.
inline constexpr std::size_t MAX_WAITING_CALLS = 10'000;

struct ServeOptions {
  std::size_t max_line = MAX_LINE_BYTES;
  std::chrono::milliseconds grace = SHUTDOWN_GRACE;
  std::size_t max_waiting = MAX_WAITING_CALLS;
  // Runs on the worker after each tools/call it ran, once the result is freed,
  // with the answer line's size in bytes (0 when no answer was made).
  std::function<void(std::size_t answer_bytes)> after_call = {};
  // Called when calls asked to stop at the end still run `grace` later, with
  // their number, before serve() waits for them to end.
  std::function<void(std::size_t running)> on_stuck = {};
};

// Serves one connection: reads messages from in_fd and writes answers to out_fd
// (each one line) until end of input, a read error or a write that failed for
// good (which also wakes a read waiting for input). Then it lets running
// tools/call requests finish for up to `grace`, stops writing, asks the ones
// still in flight to stop, and returns the number it so abandoned (their
// answers are never written), a call whose answer is stuck in a write to a
// peer that stopped reading included; but only once every run has ended. A
// write to a pipe that takes nothing for `grace` after in_fd hung up fails, so
// a peer that closed our input and stopped reading ends the serving even when
// the reader itself was writing. The descriptors stay open.
std::size_t serve(const Server& server, int in_fd, int out_fd, ServeOptions options = {});

// Serves the process's stdin and stdout. First it takes the real stdout for
// itself (dup) and points descriptor 1 at stderr, so stray writes to stdout
// cannot reach the wire; it ignores SIGPIPE and restores the default action of
// SIGTERM, which ends the process at once. Returns 0 at end of input, once
// every run has ended; a run that does not heed its stop ends the process
// with status 0 instead (see on_stuck, which it sets).
int run_stdio(const Server& server, ServeOptions options = {});

}  // namespace tessel::mcp
