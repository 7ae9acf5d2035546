/*
 * Turns the lists and the initialize results into JSON text once, at registration, so a connection
 * only places finished text in its answer lines. The constructor writes the initialize results,
 * while the registrars fill the rest of the handlers record that each connection reads by
 * reference.
 */
#include <algorithm>
#include <utility>

#include "mcp/mcp.hpp"

namespace tessel::mcp {
namespace {

// {"<key>": [...]} of the records' JSON forms.
template <class T>
std::string list_text(std::string_view key, const std::vector<T>& items) {
  std::string text = "{" + core::json_quote(key) + ": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    core::append_json_text(text, to_json(items[i]));
  }
  return text + "]}";
}

}  // namespace

Server::Server(std::string name, ServerOptions options)
    : name_(std::move(name)), options_(std::move(options)) {
  // Session::initialize picks a text by its index in PROTOCOL_VERSIONS, so there must be one for
  // each version, in the same order.
  for (const std::string& version : PROTOCOL_VERSIONS) {
    Json result = {
        {"protocolVersion", version},
        {"capabilities",
         {{"prompts", {{"listChanged", false}}}, {"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", name_}, {"version", options_.version}}},
    };
    if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
    handlers_.initialize.push_back(core::json_text(result));
  }
}

void Server::list_tools(const std::vector<Tool>& tools) {
  // An empty list still sets the optional: the method is then served with {"tools": []} instead of
  // being refused as unknown.
  handlers_.list_tools = list_text("tools", tools);
}

void Server::list_prompts(const std::vector<Prompt>& prompts) {
  handlers_.list_prompts = list_text("prompts", prompts);
}

void Server::get_prompt(GetPromptHandler handler) { handlers_.get_prompt = std::move(handler); }
void Server::call_tool(CallToolHandler handler, std::size_t slots) {
  handlers_.call_tool = std::move(handler);
  // A limiter of 0 slots raises ValueError, so 0 becomes 1 here.
  handlers_.call_slots = std::max<std::size_t>(1, slots);
}

}  // namespace tessel::mcp
