// The tool registry: every underlying tool the system offers, in catalogue
// order, with its title, description, input schema, annotations and flags.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/text.hpp"

namespace tessel::tools {

struct Tool {
  std::string name = {};
  std::string title = {};
  std::string description = {};
  Json input_schema = {};  // JSON Schema object: "type", "properties", "required"
  Json annotations = {};   // MCP tool annotations, always an object
  bool writes = false;
  bool docs_tool = false;                  // works on the docs canvas
  std::optional<std::string> family = {};  // a family key of the compact profile
  bool operator==(const Tool&) const = default;
};

// Every tool, in catalogue order (built once, on first use).
const std::vector<Tool>& TOOLS();
// Tool name -> record.
const std::map<std::string, const Tool*, std::less<>>& BY_NAME();
// The six tools of the "lean" profile: tessel_answer, tessel_context,
// tessel_search, tessel_remember, tessel_learn, tessel_usage.
const NameSet& LEAN_TOOLS();

struct VisibleOptions {
  bool readonly = false;
  core::Profile profile = core::Profile::full;  // full or lean (full on behalf of compact)
  NameSet absent = {};
};

// The tools a connection shows, in catalogue order: read-only hides every tool
// that writes, lean keeps only LEAN_TOOLS (any other profile shows every tool),
// absent hides the named tools.
std::vector<const Tool*> visible_tools(const VisibleOptions& options);

}  // namespace tessel::tools
