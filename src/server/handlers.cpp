// The four request handlers of one connection and the compact result tagging.
#include <algorithm>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "server/server.hpp"

namespace tessel::server::detail {
namespace {

mcp::CallToolAnswer text_answer(const Json& value) {
  return std::vector<mcp::TextContent>{{.type = "text", .text = core::json_text(value)}};
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

Json tag_op(const Json& result, const std::string& family, const std::string& member,
            const surfaces::Surface& surface, const std::vector<std::string>& ignored) {
  const auto tool = std::find_if(surface.begin(), surface.end(),
                                 [&](const surfaces::SurfaceTool& t) { return t.name == family; });
  if (tool == surface.end()) throw LookupError("");
  const auto entry = std::find_if(tool->ops.begin(), tool->ops.end(),
                                  [&](const auto& e) { return e.second == member; });
  if (entry == tool->ops.end()) throw LookupError("");
  const std::string& op = entry->first;

  // Check the entries that must be objects before building anything.
  const Json* notes = result.contains("_notes") ? &result["_notes"] : nullptr;
  if (!ignored.empty() && notes && core::truthy(*notes) && !notes->is_object()) {
    throw TypeError("_notes is not an object");
  }
  const Json* next = result.contains("next_call") ? &result["next_call"] : nullptr;
  const bool readdress = next && next->is_object() && next->contains("tool") &&
                         (*next)["tool"].is_string() && (*next)["tool"] == member;
  const Json* next_args =
      readdress && next->contains("arguments") ? &(*next)["arguments"] : nullptr;
  if (next_args && core::truthy(*next_args) && !next_args->is_object()) {
    throw TypeError("next_call arguments are not an object");
  }

  Json out = result;
  out["op"] = op;
  if (!ignored.empty()) {
    Json merged = notes && core::truthy(*notes) ? *notes : Json::object();
    merged["ignored_arguments"] = "op='" + op + "' does not take " + core::join(ignored, ", ") +
                                  "; they were NOT applied (another op of this tool takes them)";
    out["_notes"] = std::move(merged);
  }
  if (readdress) {
    Json args = {{"op", op}};
    if (next_args && core::truthy(*next_args)) {
      for (const auto& [k, v] : next_args->items()) args[k] = v;
    }
    out["next_call"] = {{"tool", family}, {"arguments", std::move(args)}};
  }
  if (out.contains("warning") && out["warning"].is_string()) {
    const auto& warning = out["warning"].get_ref<const std::string&>();
    if (warning.find(member) != std::string::npos) {
      out["warning"] = core::replace_all(warning, member, family + "(op='" + op + "')");
    }
  }
  return out;
}

std::vector<mcp::Tool> list_tools(const Connection& c) {
  std::vector<mcp::Tool> out;
  out.reserve(c.derived.surface.size());
  for (const auto& t : c.derived.surface) {
    out.push_back({.name = t.name,
                   .title = t.title.empty() ? std::nullopt : std::optional(t.title),
                   .description = t.description,
                   .inputSchema = t.input_schema,
                   .annotations = mcp::tool_annotations(t.annotations)});
  }
  return out;
}

std::vector<mcp::Prompt> list_prompts(const Connection& c) {
  std::vector<mcp::Prompt> out;
  for (const prompts::Prompt* p : c.derived.prompts) {
    mcp::Prompt listed{.name = p->name, .description = p->description};
    for (const auto& a : p->arguments) {
      listed.arguments.push_back(
          {.name = a.name, .description = a.description, .required = a.required});
    }
    out.push_back(std::move(listed));
  }
  return out;
}

mcp::GetPromptResult get_prompt(const Connection& c, const std::string& name,
                                const std::optional<Json>& arguments) {
  const auto offered = [&] {
    for (const prompts::Prompt* p : c.derived.prompts) {
      if (p->name == name) return true;
    }
    return false;
  };
  // A refusal is the client's fault: the MCP layer answers it as invalid params.
  if (c.readonly || c.lean || !offered())
    throw mcp::InvalidParams("unknown prompt " + core::quote(name));
  const Json& args = arguments && core::truthy(*arguments) ? *arguments : empty_object();
  std::string text = prompts::render_prompt(name, args);
  if (c.compact)
    text = surfaces::respell_guidance(Json(std::move(text)), c.derived.disp).get<std::string>();
  return {.description = "Tessel: " + name,
          .messages = {{.role = "user", .content = {.type = "text", .text = std::move(text)}}}};
}

mcp::CallToolAnswer call_tool(Connection& c, const std::string& tool_name,
                              const std::optional<Json>& arguments) {
  const auto& state = c.derived;
  Json result;
  try {
    const Json& given =
        arguments && arguments->is_object() && !arguments->empty() ? *arguments : empty_object();
    const std::vector<std::string> ignored =
        surfaces::ignored_args(state.surface, tool_name, given);
    const auto resolved = surfaces::resolve_call(state.surface, tool_name, given);
    const std::string& member = resolved.first;
    const Json& args = resolved.second;
    if (member == surfaces::detail::GRAMMAR_MARKER) {
      return text_answer(Json{{"grammar", surfaces::PAGE_GRAMMAR()}});
    }
    result =
        mcp::run_sync(c.limiter, [&] { return runtime::run_tool(member, c.client, args, c.run); });
    if (c.compact) {
      if (member != tool_name && result.is_object()) {
        result = tag_op(result, tool_name, member, state.surface, ignored);
      }
      result = surfaces::respell_guidance(std::move(result), state.disp);
    }
  } catch (const std::exception& e) {
    core::logger().warn("tool {} failed: {}", tool_name, core::error_type_name(e));
    Json err = runtime::map_error(e);
    if (c.compact) err = surfaces::respell_guidance(std::move(err), state.disp);
    return mcp::CallToolResult{
        .content = {{.type = "text", .text = core::json_text(Json{{"error", std::move(err)}})}},
        .isError = true};
  }
  return text_answer(result);
}

}  // namespace tessel::server::detail
