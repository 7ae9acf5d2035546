#include "mcp/protocol.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace tessel::mcp {
namespace {

template <class T>
void put(Json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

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
  if (const auto* raw = std::get_if<RawResult>(&answer)) return core::parse_json(*raw->text);
  return to_json(std::get<CallToolResult>(answer));
}

std::string result_text(const CallToolAnswer& answer) {
  std::string out;
  append_result_text(out, answer);
  return out;
}

namespace {

// Escapes out[start..] as the inside of a JSON string. The JSON text there is
// printable ASCII, so only quotes and backslashes need it: done in place from
// the back, so the text is never copied.
void escape_json_text(std::string& out, std::size_t start) {
  const std::size_t extra = static_cast<std::size_t>(
      std::count_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                    [](char ch) { return ch == '"' || ch == '\\'; }));
  if (extra == 0) return;
  std::size_t from = out.size(), to = out.size() + extra;
  out.resize(to);
  while (from > start) {
    const char ch = out[--from];
    out[--to] = ch;
    if (ch == '"' || ch == '\\') out[--to] = '\\';
  }
}

}  // namespace

void append_result_text(std::string& out, const CallToolAnswer& answer) {
  append_result_text(out, answer, SIZE_MAX, {});
}

void append_result_text(std::string& out, const CallToolAnswer& answer, std::size_t piece,
                        const std::function<void(std::string&)>& spill) {
  if (const auto* raw = std::get_if<RawResult>(&answer)) {
    out += *raw->text;
    return;
  }
  const auto* json = std::get_if<JsonResult>(&answer);
  if (json == nullptr) {
    core::append_json_text(out, to_json(answer));
    return;
  }
  out += R"({"content": [{"type": "text", "text": ")";
  std::size_t start = out.size();
  core::append_json_text(out, json->value, piece, [&](std::string& text) {
    escape_json_text(text, start);
    spill(text);
    start = text.size();
  });
  escape_json_text(out, start);
  out += json->isError ? R"("}], "isError": true})" : R"("}], "isError": false})";
}

}  // namespace tessel::mcp
