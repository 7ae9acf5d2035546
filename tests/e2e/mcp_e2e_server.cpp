// A small server on the MCP layer for the end-to-end tests: two tools, a
// failing and a crashing one, a tool that never ends, and one prompt.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "mcp/mcp.hpp"

using namespace tessel;

int main() {
  mcp::Server server("e2e-server", {.instructions = "Test server.", .version = "9.8.7"});
  server.list_tools({
      {.name = "echo",
       .title = "Echo",
       .description = "Returns its text.",
       .inputSchema = {{"type", "object"},
                       {"properties", {{"text", {{"type", "string"}}}}},
                       {"required", {"text"}}},
       .annotations = mcp::ToolAnnotations{.readOnlyHint = true}},
      {.name = "refuse", .description = "Always an error result."},
      {.name = "crash", .description = "Throws."},
      {.name = "hang", .description = "Never returns."},
      {.name = "flood", .description = "Answers as many bytes of \"x\" as its size asks."},
  });
  server.list_prompts({{.name = "greet",
                        .description = "Greets someone.",
                        .arguments = {{.name = "who", .required = true}}}});
  server.get_prompt(
      [](const std::string& name, const std::optional<Json>& args) -> mcp::PromptAnswer {
        if (name != "greet") throw mcp::InvalidParams("unknown prompt '" + name + "'");
        const std::string who = args ? args->value("who", "") : "";
        return mcp::GetPromptResult{.description = "Tessel: greet",
                                    .messages = {{.content = {.text = "Hello, " + who + "!"}}}};
      });
  server.call_tool(
      [](const std::string& name, const std::optional<Json>& args) -> mcp::CallStart {
        if (name == "refuse")
          return mcp::CallToolResult{.content = {{.text = "refused"}}, .isError = true};
        if (name == "crash") throw std::runtime_error("internal detail");
        return [name, args](std::stop_token) -> mcp::CallReply {
          // Heeds no stop, as a blocking name lookup would not.
          if (name == "hang") {
            std::mutex m;
            std::condition_variable cv;
            std::unique_lock lock(m);
            cv.wait(lock, [] { return false; });
          }
          if (name == "flood")
            return std::vector<mcp::TextContent>{
                {.text = std::string(args->at("size").get<std::size_t>(), 'x')}};
          // A stray write to stdout must not reach the wire.
          std::printf("stray output\n");
          std::fflush(stdout);
          return std::vector<mcp::TextContent>{{.text = args->at("text").get<std::string>()}};
        };
      },
      2);
  mcp::ServeOptions options;
  if (const char* grace = std::getenv("MCP_E2E_GRACE_MS"))
    options.grace = std::chrono::milliseconds(std::atoi(grace));
  return mcp::run_stdio(server, options);
}
