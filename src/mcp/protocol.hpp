// The MCP protocol records the layer speaks (tools, prompts, text content, call
// results) as plain structs, and their JSON forms. Fields carry their protocol
// names; an empty optional is left out of the JSON form.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// A result already written as JSON text (core::json_text), answered as it is:
// for answers that are the same on every request.
struct RawResult {
  std::shared_ptr<const std::string> text;
  bool operator==(const RawResult&) const = default;
};

// A call result of one text content whose text is the JSON text of `value`.
// The answer line is written around it: the value's JSON text goes straight
// into the line, escaped once, with no copy of the tree and no second text.
struct JsonResult {
  Json value = nullptr;
  bool isError = false;
  bool operator==(const JsonResult&) const = default;
};

// What a tools/call handler answers: a content list (a successful result), a
// whole result (typically one marked isError), a JSON value as the one text
// content, or a result written in advance.
using CallToolAnswer =
    std::variant<std::vector<TextContent>, CallToolResult, JsonResult, RawResult>;

// The text content of a JSON result: {"type": "text", "text": json_text(value)}.
TextContent json_content(const Json& value);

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
// A content list becomes {"content": [...], "isError": false}; a raw result is
// read back from its text.
Json to_json(const CallToolAnswer& answer);
// The JSON text of a result, as an answer line carries it.
// result_text(std::vector<TextContent>{{.text = "hi"}}) ==
//   R"({"content": [{"type": "text", "text": "hi"}], "isError": false})".
std::string result_text(const CallToolAnswer& answer);
// Appends result_text(answer) to out, writing a JsonResult's value straight in.
void append_result_text(std::string& out, const CallToolAnswer& answer);
// The same, handing `out` to spill(out) whenever it holds `piece` bytes or more
// within a JsonResult's value (core::append_escaped_json_text). The pieces
// spill takes, then what is left in out, make the whole text. Returns false as
// soon as spill does; the text is then unfinished.
bool append_result_text(std::string& out, const CallToolAnswer& answer, std::size_t piece,
                        const core::JsonSpill& spill);
// result_text(answer).size(), without writing a JsonResult's text.
std::size_t result_text_size(const CallToolAnswer& answer);

}  // namespace tessel::mcp
