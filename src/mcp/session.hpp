// The dispatch of one MCP connection, apart from any I/O: each line read
// becomes a message, each message goes to its method, and each answer to the
// connection's answer writer; the work of a tools/call goes to the call runner.
// The transports (mcp.hpp) drive it; tests and the fuzzer drive it directly.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/calls.hpp"
#include "mcp/mcp.hpp"
#include "mcp/writer.hpp"

namespace tessel::mcp {

// Borrows the server and the runner, which outlive it. The reader's thread only.
class Session {
 public:
  Session(const Server& server, CallRunner& calls);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one incoming line (without its line feed). A blank line is ignored.
  // notifications/cancelled of a tools/call in flight answers nothing for it
  // (CallRunner::cancel).
  void handle_line(std::string_view line);
  // Answers a line that went over the limit of `max_line` bytes: -32600.
  void handle_overlong(std::size_t max_line);

 private:
  // The table of methods (session.cpp).
  struct Methods;

  void message(const Json& message);
  void request(const Json& id, const std::string& method, const Json& params);
  void notification(const std::string& method, const Json& params);
  // Answers a request with that result text.
  void answer(const Json& id, std::string_view result);
  // Sends the line, or keeps it for the batch being read.
  void emit(std::string line, const Json* call_id = nullptr, AfterWrite after = {});

  void initialize(const Json& id, const Json& params);
  void ping(const Json& id, const Json& params);
  void list_tools(const Json& id, const Json& params);
  void list_prompts(const Json& id, const Json& params);
  void get_prompt(const Json& id, const Json& params);
  void call_tool(const Json& id, const Json& params);

  const Server::Handlers& handlers_;
  CallRunner& calls_;
  std::string protocol_;          // negotiated by initialize
  std::shared_ptr<Batch> batch_;  // the batch being read
  std::string line_;              // reused for answers written at once
};

}  // namespace tessel::mcp
