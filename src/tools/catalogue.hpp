// Building blocks of the tool catalogue, private to the tools module: the record
// builder, parameter schema helpers and the tool groups in catalogue order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools.hpp"

namespace tessel::tools::detail {

struct Param {
  std::string name = {};
  Json schema;
  bool required = false;
};

struct ToolDef {
  std::string name = {};
  std::string title = {};
  std::string description = {};
  std::vector<Param> params = {};
  bool writes = false;
  bool destructive = false;  // may remove or overwrite content
  bool idempotent = false;   // a repeat with the same arguments changes nothing more
  bool docs_tool = false;
  std::optional<std::string> family = {};
};

// The record of one tool: an object input schema ("type", "properties",
// "required") from the params in order, and the annotations {title,
// readOnlyHint = !writes, destructiveHint, idempotentHint, openWorldHint}.
// A tool that does not write is always idempotent and never destructive.
Tool make_tool(ToolDef def);

// Parameter schemas; each carries its description.
Json text(std::string_view description);
Json integer(std::string_view description, int minimum, std::optional<int> maximum = std::nullopt,
             std::optional<int> fallback = std::nullopt);
Json flag(std::string_view description, std::optional<bool> fallback = std::nullopt);
Json one_of(const std::vector<std::string>& values, std::string_view description);
Json list_of(Json items, std::string_view description);
Json object(std::string_view description);
// The per-call canvas parameter; the docs form addresses the docs canvas.
Param canvas();
Param docs_canvas();
// The node reference every graph tool takes from an earlier result.
Param node_id();
Param node_type();

// The tool groups, each in catalogue order.
std::vector<Tool> memory_tools();           // answer .. ingest_file
std::vector<Tool> graph_tools();            // neighborhood .. resolve
std::vector<Tool> page_tools();             // page_list .. page_delete
std::vector<Tool> canvas_and_docs_tools();  // canvas_list .. doc_delete
std::vector<Tool> repo_sync_tools();        // docs_export .. page_import

// The page-create description, grammar included (built once from the vocabulary).
const std::string& page_create_description();

}  // namespace tessel::tools::detail
