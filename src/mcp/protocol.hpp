// The MCP protocol records the layer speaks (tools, prompts, text content, call
// results) as plain structs, and their JSON forms. Fields carry their protocol
// names; an empty optional is left out of the JSON form.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace tessel::mcp {

// Hints about a tool's behaviour. Entries other than the five hints are kept
// in `extra` and written after them, in their order.
struct ToolAnnotations {
  std::optional<std::string> title = {};
  std::optional<bool> readOnlyHint = {};
  std::optional<bool> destructiveHint = {};
  std::optional<bool> idempotentHint = {};
  std::optional<bool> openWorldHint = {};
  Json extra = Json::object();
  bool operator==(const ToolAnnotations&) const = default;
};

struct Tool {
  std::string name = {};
  std::optional<std::string> title = {};
  std::optional<std::string> description = {};
  Json inputSchema = Json{{"type", "object"}};
  std::optional<ToolAnnotations> annotations = {};
  bool operator==(const Tool&) const = default;
};

struct PromptArgument {
  std::string name = {};
  std::optional<std::string> description = {};
  bool required = false;
  bool operator==(const PromptArgument&) const = default;
};

struct Prompt {
  std::string name = {};
  std::optional<std::string> description = {};
  std::vector<PromptArgument> arguments = {};
  bool operator==(const Prompt&) const = default;
};

// The only content kind this layer sends.
struct TextContent {
  std::string type = "text";
  std::string text = {};
  bool operator==(const TextContent&) const = default;
};

struct PromptMessage {
  std::string role = "user";
  TextContent content = {};
  bool operator==(const PromptMessage&) const = default;
};

struct GetPromptResult {
  std::optional<std::string> description = {};
  std::vector<PromptMessage> messages = {};
  bool operator==(const GetPromptResult&) const = default;
};

struct CallToolResult {
  std::vector<TextContent> content = {};
  bool isError = false;
  bool operator==(const CallToolResult&) const = default;
};

// What a tools/call handler answers: a content list (a successful result) or a
// whole result, typically one marked isError.
using CallToolAnswer = std::variant<std::vector<TextContent>, CallToolResult>;

// Annotations from a JSON mapping, one field per entry. A value that is not an
// object, or a hint of the wrong type ("title" not a text, a *Hint not a
// flag), raises TypeError. tool_annotations({{"readOnlyHint", true}}) sets
// readOnlyHint only.
ToolAnnotations tool_annotations(const Json& mapping);

// The JSON forms, fields in declaration order.
// to_json(Tool{.name = "echo"}) == {"name": "echo", "inputSchema": {"type": "object"}}.
Json to_json(const ToolAnnotations& a);
Json to_json(const Tool& t);
Json to_json(const PromptArgument& a);
Json to_json(const Prompt& p);
Json to_json(const TextContent& c);
Json to_json(const PromptMessage& m);
Json to_json(const GetPromptResult& r);
Json to_json(const CallToolResult& r);
// A content list becomes {"content": [...], "isError": false}.
Json to_json(const CallToolAnswer& answer);

}  // namespace tessel::mcp
