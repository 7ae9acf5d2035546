// A small tool registry for the surfaces tests: a few plain tools and members of
// four families, with a visible_tools that records what it is asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "surfaces/surfaces.hpp"

namespace tessel::surfaces::testing {

// Supplies the surfaces tests with a fixed catalogue and a registry over it. make_tool fills in
// one record, fixture_tools puts ten of them in catalogue order, and FixtureRegistry owns that
// list and lends out pointers into it. view() hands the list, the name index and a filtering
// callback to detail::make_registry. The callback captures the fixture and appends to its calls,
// so the fixture has to outlive each view taken from it.
inline const std::string PAGE_CREATE_DESCRIPTION =
    "Create a page from blocks.\n\n"
    "\u2022 DIAGRAM: {\"block_type\": \"diagram\"}\n"
    "\u2022 CHART: {\"block_type\": \"chart\"}  \n\n"
    "Returns {page_id, title, blocks_written} \u2014 then tessel_page_get it.";

// An empty description becomes "Runs <name>.", so tessel_remember gets "Runs tessel_remember.".
// The readOnlyHint annotation is derived as the inverse of writes, which keeps the two from
// disagreeing.
inline tools::Tool make_tool(std::string name, std::optional<std::string> family, Json schema,
                             std::string description = "", bool writes = false,
                             bool docs_tool = false) {
  // The name is copied, not moved: title and description are initialised after it and still read
  // it.
  return tools::Tool{.name = name,
                     .title = "Title of " + name,
                     .description = description.empty() ? "Runs " + name + "." : description,
                     .input_schema = std::move(schema),
                     .annotations = {{"readOnlyHint", !writes}},
                     .writes = writes,
                     .docs_tool = docs_tool,
                     .family = std::move(family)};
}

// The two graph tools leave this property out of their schemas. The ignored-argument tests rely on
// that gap to show that canvas is accepted even where an op does not declare it.
inline Json canvas_param() {
  return {{"type", "string"},
          {"description", "Long canvas text."},
          {"enum", {"a", "b"}},
          {"default", "a"}};
}

// The tools, in catalogue order.
inline std::vector<tools::Tool> fixture_tools() {
  using std::nullopt;
  // The order is part of the expected results. Within page_read, list stands before get, so
  // messages print ['list', 'get'] and a call without a usable op falls back to tessel_page_list.
  // The graph family sits directly after tessel_search, which puts it at index 1 of the compact
  // surface.
  return {
      make_tool("tessel_search", nullopt,
                {{"type", "object"},
                 {"properties", {{"query", {{"type", "string"}}}, {"canvas", canvas_param()}}},
                 {"required", {"query"}}},
                "Search the graph, then read a hit with tessel_page_get."),
      make_tool("tessel_neighborhood", "graph",
                {{"type", "object"},
                 {"properties",
                  {{"node_id", {{"type", "string"}, {"description", "The node."}}},
                   {"node_type", {{"type", "string"}}}}},
                 {"required", {"node_id", "node_type"}}}),
      make_tool("tessel_subgraph", "graph",
                {{"type", "object"},
                 {"properties",
                  {{"node_id", {{"type", "string"}, {"description", "The node."}}},
                   {"node_type", {{"type", "string"}}},
                   {"depth", {{"type", "integer"}, {"description", "Hops."}}}}},
                 {"required", {"node_id"}}}),
      make_tool("tessel_page_list", "page_read",
                {{"type", "object"},
                 {"properties",
                  {{"limit", {{"type", "integer"}, {"description", "Max pages."}}},
                   {"canvas", canvas_param()}}}}),
      make_tool("tessel_page_get", "page_read",
                {{"type", "object"},
                 {"properties",
                  {{"page_id", {{"type", "string"}, {"description", "The page."}}},
                   {"canvas", canvas_param()}}},
                 {"required", {"page_id"}}},
                "One page; see tessel_page_list for ids."),
      make_tool("tessel_remember", nullopt,
                {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}, "", true),
      make_tool("tessel_page_create", "page_edit",
                {{"type", "object"},
                 {"properties", {{"title", {{"type", "string"}}}, {"canvas", canvas_param()}}},
                 {"required", {"title"}}},
                PAGE_CREATE_DESCRIPTION, true),
      make_tool("tessel_page_write", nullopt, {{"type", "object"}}, "", true),
      make_tool("tessel_doc_list", "docs_read", {{"type", "object"}}, "", false, true),
      make_tool("tessel_doc_get", "docs_read",
                {{"type", "object"},
                 {"properties", {{"name", {{"type", "string"}}}, {"canvas", canvas_param()}}},
                 {"required", {"name"}}},
                "", false, true),
  };
}

// A surface record with only a name and ops, as no builder makes it.
inline SurfaceTool bare_tool(std::string name, Ops ops = {}) {
  // Schema and annotations are set to empty objects because a default Json would be null.
  return SurfaceTool{.name = std::move(name),
                     .title = "",
                     .description = "",
                     .input_schema = Json::object(),
                     .annotations = Json::object(),
                     .members = {},
                     .ops = std::move(ops)};
}

// The registry view over a tool list; visible_tools hides writing tools when
// read-only, keeps tessel_search and tessel_page_get on "lean", and drops absent ones.
class FixtureRegistry {
 public:
  // Takes the list by value, so a test can pass its own tools without sharing storage with the
  // fixture.
  explicit FixtureRegistry(std::vector<tools::Tool> tools = fixture_tools())
      : tools_(std::move(tools)) {
    // The index stores addresses of elements of tools_, so the vector must not grow or be
    // reordered after this loop.
    for (const tools::Tool& t : tools_) by_name_[t.name] = &t;
  }
  // A copy would have its own tools_ but an index still pointing into the source's vector.
  // Deleting the copy operations also leaves the class without implicit moves.
  FixtureRegistry(const FixtureRegistry&) = delete;
  FixtureRegistry& operator=(const FixtureRegistry&) = delete;

  // The view, with the grammar cut (throws like the real one).
  detail::Registry view() {
    // Each call builds a separate view, but all of them record into the same calls vector.
    return detail::make_registry(tools_, by_name_, [this](const tools::VisibleOptions& o) {
      // The options are recorded before any filtering, so a request that yields no tools is still
      // seen.
      calls.push_back(o);
      std::vector<const tools::Tool*> out;
      for (const tools::Tool& t : tools_) {
        if (o.readonly && t.writes) continue;
        // The lean filter goes by name, not by family or by writes. It runs together with the
        // other two: a lean request with tessel_page_get in absent yields tessel_search alone.
        if (o.profile == core::Profile::lean && t.name != "tessel_search" &&
            t.name != "tessel_page_get") {
          continue;
        }
        if (o.absent.contains(t.name)) continue;
        // Tools are added in catalogue order, as pointers to the fixture's own elements.
        out.push_back(&t);
      }
      return out;
    });
  }
  const std::vector<tools::Tool>& tools() const { return tools_; }
  const tools::Tool& tool(const std::string& name) const { return *by_name_.at(name); }

  // Holds the options in the order they were asked for. Nothing here empties it, so requests made
  // while a surface is being built stay in it too.
  std::vector<tools::VisibleOptions> calls;

 private:
  std::vector<tools::Tool> tools_;
  detail::ByName by_name_;
};

}  // namespace tessel::surfaces::testing
