/*
 * Turns the protocol records into JSON trees, nested records through their own to_json, and call
 * results into answer text. A call result takes one of three routes to text: a RawResult is copied
 * as it stands, a JsonResult is written between a fixed head and tail, and the other kinds go
 * through a tree. The size function follows the same routes, so a change to one must be made in
 * the other.
 */
#include "mcp/protocol.hpp"

#include "core/errors.hpp"

namespace tessel::mcp {
namespace {

// An empty optional leaves the key out altogether; it is not written as null.
template <class T>
void put(Json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

template <class T>
Json list(const std::vector<T>& items) {
  // Started as an array so that no items give [] and not null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// A null is refused like any other non-flag; it does not count as an absent hint.
std::optional<bool> hint(const Json& v, const char* key) {
  if (!v.is_boolean()) throw TypeError(std::string("tool annotation ") + key + " must be a flag");
  return v.get<bool>();
}

}  // namespace

ToolAnnotations tool_annotations(const Json& mapping) {
  if (!mapping.is_object()) throw TypeError("tool annotations must be an object");
  ToolAnnotations a;
  for (const auto& [key, v] : mapping.items()) {
    if (key == "title") {
      if (!v.is_string()) throw TypeError("tool annotation title must be a text");
      a.title = v.get<std::string>();
    } else if (key == "readOnlyHint") {
      a.readOnlyHint = hint(v, "readOnlyHint");
    } else if (key == "destructiveHint") {
      a.destructiveHint = hint(v, "destructiveHint");
    } else if (key == "idempotentHint") {
      a.idempotentHint = hint(v, "idempotentHint");
    } else if (key == "openWorldHint") {
      a.openWorldHint = hint(v, "openWorldHint");
    } else {
      a.extra[key] = v;
    }
  }
  return a;
}

Json to_json(const ToolAnnotations& a) {
  Json out = Json::object();
  put(out, "title", a.title);
  put(out, "readOnlyHint", a.readOnlyHint);
  put(out, "destructiveHint", a.destructiveHint);
  put(out, "idempotentHint", a.idempotentHint);
  put(out, "openWorldHint", a.openWorldHint);
  // Assignment by key: an extra entry named like one of the five hints would replace it.
  // tool_annotations puts no such entry in extra.
  for (const auto& [key, v] : a.extra.items()) out[key] = v;
  return out;
}

Json to_json(const Tool& t) {
  Json out = {{"name", t.name}};
  put(out, "title", t.title);
  put(out, "description", t.description);
  out["inputSchema"] = t.inputSchema;
  if (t.annotations) out["annotations"] = to_json(*t.annotations);
  return out;
}

Json to_json(const PromptArgument& a) {
  Json out = {{"name", a.name}};
  put(out, "description", a.description);
  out["required"] = a.required;
  return out;
}

Json to_json(const Prompt& p) {
  Json out = {{"name", p.name}};
  put(out, "description", p.description);
  out["arguments"] = list(p.arguments);
  return out;
}

Json to_json(const TextContent& c) { return {{"type", c.type}, {"text", c.text}}; }

Json to_json(const PromptMessage& m) { return {{"role", m.role}, {"content", to_json(m.content)}}; }

Json to_json(const GetPromptResult& r) {
  Json out = Json::object();
  put(out, "description", r.description);
  out["messages"] = list(r.messages);
  return out;
}

Json to_json(const CallToolResult& r) {
  return {{"content", list(r.content)}, {"isError", r.isError}};
}

TextContent json_content(const Json& value) {
  return {.type = "text", .text = core::json_text(value)};
}

Json to_json(const CallToolAnswer& answer) {
  if (const auto* content = std::get_if<std::vector<TextContent>>(&answer))
    return {{"content", list(*content)}, {"isError", false}};
  if (const auto* json = std::get_if<JsonResult>(&answer))
    return to_json(
        CallToolResult{.content = {json_content(json->value)}, .isError = json->isError});
  // The text is dereferenced unchecked here and below, so a RawResult must hold one.
  if (const auto* raw = std::get_if<RawResult>(&answer)) return core::parse_json(*raw->text);
  return to_json(std::get<CallToolResult>(answer));
}

std::string result_text(const CallToolAnswer& answer) {
  std::string out;
  append_result_text(out, answer);
  return out;
}

namespace {

// Head and tail spell out what to_json(CallToolResult) holds for one text content. The head ends
// inside the open quote of the text and the tail closes it, so only escaped text may go between
// them.
constexpr std::string_view JSON_HEAD = R"({"content": [{"type": "text", "text": ")";
constexpr std::string_view tail(const JsonResult& json) {
  return json.isError ? R"("}], "isError": true})" : R"("}], "isError": false})";
}

}  // namespace

void append_result_text(std::string& out, const CallToolAnswer& answer) {
  // With SIZE_MAX as the piece size the text never grows long enough to be handed over, so the
  // empty spill is not called.
  append_result_text(out, answer, SIZE_MAX, {});
}

bool append_result_text(std::string& out, const CallToolAnswer& answer, std::size_t piece,
                        const core::JsonSpill& spill) {
  if (const auto* raw = std::get_if<RawResult>(&answer)) {
    out += *raw->text;
    return true;
  }
  const auto* json = std::get_if<JsonResult>(&answer);
  if (json == nullptr) {
    core::append_json_text(out, to_json(answer));
    return true;
  }
  out += JSON_HEAD;
  // On false the tail is not added, and out keeps whatever the spill left there.
  if (!core::append_escaped_json_text(out, json->value, piece, spill)) return false;
  out += tail(*json);
  return true;
}

std::size_t result_text_size(const CallToolAnswer& answer) {
  if (const auto* raw = std::get_if<RawResult>(&answer)) return raw->text->size();
  // A null value with isError false takes 39 bytes of head, 4 for null and 22 of tail: 65.
  if (const auto* json = std::get_if<JsonResult>(&answer))
    return JSON_HEAD.size() + core::escaped_json_text_size(json->value) + tail(*json).size();
  // A content list or CallToolResult is written in full just to be measured.
  return result_text(answer).size();
}

}  // namespace tessel::mcp
