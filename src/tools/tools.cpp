/*
 * Assembles the tool catalogue once per process and filters it for a connection. The helpers in
 * detail make JSON Schema fragments, and make_tool joins them with a tool's flags into one
 * finished record. TOOLS() strings the five groups together into a static vector that nothing here
 * changes afterwards. visible_tools() hands out pointers into that vector, so they stay good as
 * long as it does.
 */
#include "tools/tools.hpp"

#include <utility>

#include "core/tables.hpp"
#include "tools/catalogue.hpp"

namespace tessel::tools {
namespace detail {

// Takes the definition by value so that its strings and schemas can be moved into the record. With
// no params the schema still carries an empty "properties" object and an empty "required" list.
Tool make_tool(ToolDef def) {
  Json properties = Json::object();
  Json required = Json::array();
  for (auto& p : def.params) {
    if (p.required) required.push_back(p.name);
    properties[p.name] = std::move(p.schema);
  }
  // A reading tool's own flags are overruled: writes = false with destructive = true and
  // idempotent = false gives idempotent true and destructive false.
  const bool idempotent = !def.writes || def.idempotent;
  const bool destructive = def.writes && def.destructive;
  // Has to be built before the return below, which moves def.title away.
  Json annotations = {{"title", def.title},
                      {"readOnlyHint", !def.writes},
                      {"destructiveHint", destructive},
                      {"idempotentHint", idempotent},
                      // Every tool works on the user's local Tessel engine or export root.
                      {"openWorldHint", false}};
  return Tool{
      .name = std::move(def.name),
      .title = std::move(def.title),
      .description = std::move(def.description),
      .input_schema = {{"type", "object"},
                       {"properties", std::move(properties)},
                       {"required", std::move(required)}},
      .annotations = std::move(annotations),
      .writes = def.writes,
      .docs_tool = def.docs_tool,
      .family = std::move(def.family),
  };
}

Json text(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

Json integer(std::string_view description, int minimum, std::optional<int> maximum,
             std::optional<int> fallback) {
  Json s = {{"type", "integer"}, {"description", description}, {"minimum", minimum}};
  if (maximum) s["maximum"] = *maximum;
  // Tests whether a fallback was given, not its value, so a fallback of 0 is still written as the
  // default.
  if (fallback) s["default"] = *fallback;
  return s;
}

Json flag(std::string_view description, std::optional<bool> fallback) {
  Json s = {{"type", "boolean"}, {"description", description}};
  if (fallback) s["default"] = *fallback;
  return s;
}

Json one_of(const std::vector<std::string>& values, std::string_view description) {
  return {{"type", "string"}, {"enum", values}, {"description", description}};
}

Json list_of(Json items, std::string_view description) {
  return {{"type", "array"}, {"items", std::move(items)}, {"description", description}};
}

Json object(std::string_view description) {
  return {{"type", "object"}, {"description", description}};
}

Param canvas() {
  return {"canvas",
          text("Canvas for this call only: a canvas name, id or the canvas_handle from "
               "tessel_canvas_use. Omitted = the connection's default canvas, which never "
               "changes. Nothing is remembered between calls.")};
}

Param docs_canvas() {
  return {"canvas",
          text("Canvas holding the agent docs, for this call only. Omitted = the configured "
               "docs canvas (TESSEL_DOCS_CANVAS).")};
}

Param node_id() {
  return {"node_id", text("Id of the node, exactly as an earlier result gave it."), true};
}

Param node_type() {
  return {"node_type",
          text("Type of the node (e.g. person, document, project, page), as the same earlier "
               "result gave it."),
          true};
}

}  // namespace detail

const std::vector<Tool>& TOOLS() {
  // The vector is complete before the first caller sees it, so no later growth can move the
  // records that pointers refer to.
  static const std::vector<Tool> tools = [] {
    std::vector<Tool> all;
    // The order of this list is the catalogue order across groups.
    for (auto group : {detail::memory_tools, detail::graph_tools, detail::page_tools,
                       detail::canvas_and_docs_tools, detail::repo_sync_tools}) {
      for (auto& t : group()) all.push_back(std::move(t));
    }
    return all;
  }();
  return tools;
}

const std::map<std::string, const Tool*, std::less<>>& BY_NAME() {
  static const auto by_name = core::by_name(TOOLS());
  return by_name;
}

const NameSet& LEAN_TOOLS() {
  static const NameSet lean = {"tessel_answer",   "tessel_context", "tessel_search",
                               "tessel_remember", "tessel_learn",   "tessel_usage"};
  return lean;
}

// A tool must pass all three filters. A name in absent that matches no tool has no effect.
std::vector<const Tool*> visible_tools(const VisibleOptions& options) {
  const bool lean = options.profile == core::Profile::lean;
  std::vector<const Tool*> out;
  for (const Tool& t : TOOLS()) {
    if (options.readonly && t.writes) continue;
    if (lean && !LEAN_TOOLS().contains(t.name)) continue;
    if (options.absent.contains(t.name)) continue;
    out.push_back(&t);
  }
  return out;
}

}  // namespace tessel::tools
