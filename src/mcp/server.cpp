#include <utility>

#include "mcp/mcp.hpp"

namespace tessel::mcp {

Server::Server(std::string name, ServerOptions options)
    : name_(std::move(name)), options_(std::move(options)) {}

void Server::list_tools(ListToolsHandler handler) { handlers_.list_tools = std::move(handler); }
void Server::list_prompts(ListPromptsHandler handler) {
  handlers_.list_prompts = std::move(handler);
}
void Server::get_prompt(GetPromptHandler handler) { handlers_.get_prompt = std::move(handler); }
void Server::call_tool(CallToolHandler handler) { handlers_.call_tool = std::move(handler); }

}  // namespace tessel::mcp
