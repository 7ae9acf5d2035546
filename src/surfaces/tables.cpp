// The constant tables of the surfaces and the page grammar cut.
#include <utility>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "surfaces/surfaces.hpp"

namespace tessel::surfaces {

// A key must equal the family value of its registry tools, because resolve_call matches members by
// it. The op names quoted in a summary are plain text that nothing ties to OPS, so both have to be
// changed together.
const std::array<Family, 7>& FAMILIES() {
  // The size is stated here and in the header. Too many rows fail to compile, but too few would
  // compile and leave entries with empty texts at the end. Each raw string ends at the first
  // closing parenthesis followed by a double quote, so a summary cannot contain that pair.
  static constexpr std::array<Family, 7> table = {{
      {"graph", "tessel_graph", "Graph neighbourhood",
       R"(Read the edges around a known node: op='neighborhood' for the 1-hop edges, op='subgraph' for a bounded multi-hop expansion, op='backlinks' for what points AT it (e.g. the pages that mention it). All need node_id + node_type from a prior result.)"},
      {"maintain", "tessel_maintain", "Graph maintenance",
       R"(Write derived facts into the graph: op='enrich' re-extracts with the Orvane engines, op='resolve' merges duplicate entities.)"},
      {"page_read", "tessel_page_read", "Read pages",
       R"(Read pages in a canvas: op='list' lists them, op='get' returns one page with its ordered blocks (call it in the same turn before any edit), op='removed' lists what a page has lost (for op='restore').)"},
      {"page_edit", "tessel_page_edit", "Create or add to pages",
       R"(Page writes that CANNOT remove anything: op='create' makes a new page, op='append' adds blocks to the end of a page, op='insert' adds them after a named block, op='update' edits named existing blocks in place, op='move' reorders blocks, op='rename' retitles the page, op='meta' pins or groups it, op='restore' puts back blocks it lost. For rich content fetch tessel_page_read(op='grammar') first. Replacing a page's blocks is a different tool (tessel_page_write) because it can remove content.)"},
      {"canvas_read", "tessel_canvas_read", "Canvases",
       R"(See canvases: op='list' every canvas, op='current' the connection's immutable default, op='use' resolve a name/id to a canvas_handle for per-call targeting (nothing is switched).)"},
      {"canvas_erase", "tessel_canvas_erase", "Erase a canvas",
       R"(IRREVERSIBLE two-phase canvas operations: op='clear' erases every node and edge, op='delete' removes the canvas itself. The first call returns a confirm_token and a next_call; only the second call with that exact confirm executes.)"},
      {"docs_read", "tessel_docs_read", "Standing docs",
       R"(Read the agent's standing docs: op='refresh' the digest of pinned docs and skills (once per session), op='list' every doc, op='get' one doc's full body.)"},
  }};
  return table;
}

// Tool names are unique but ops are not: "list" stands for tessel_page_list, tessel_canvas_list
// and tessel_doc_list. An op therefore has a meaning only within its family, and lookups run from
// tool to op. The family itself is not recorded here but comes from the registry tool.
const std::array<Op, 24>& OPS() {
  static constexpr std::array<Op, 24> table = {{
      {"tessel_neighborhood", "neighborhood"},
      {"tessel_subgraph", "subgraph"},
      {"tessel_backlinks", "backlinks"},
      {"tessel_enrich", "enrich"},
      {"tessel_resolve", "resolve"},
      {"tessel_page_list", "list"},
      {"tessel_page_get", "get"},
      {"tessel_page_removed", "removed"},
      {"tessel_page_create", "create"},
      {"tessel_page_append", "append"},
      {"tessel_page_update", "update"},
      {"tessel_page_insert", "insert"},
      {"tessel_page_move", "move"},
      {"tessel_page_rename", "rename"},
      {"tessel_page_meta", "meta"},
      {"tessel_page_restore", "restore"},
      {"tessel_canvas_list", "list"},
      {"tessel_canvas_current", "current"},
      {"tessel_canvas_use", "use"},
      {"tessel_canvas_clear", "clear"},
      {"tessel_canvas_delete", "delete"},
      {"tessel_docs_refresh", "refresh"},
      {"tessel_doc_list", "list"},
      {"tessel_doc_get", "get"},
  }};
  return table;
}

namespace detail {

// The line breaks at both ends are needed, because make_registry puts this between a head stripped
// of trailing whitespace and a tail that starts directly with the end marker.
constexpr std::string_view GRAMMAR_NOTICE =
    "\n(Every other block kind \u2014 DIAGRAM/CHART, LIVE VIEW, MEDIA, ILLUSTRATION, INTERACTIVE "
    "CONTROLS, PROGRESS/DATES/BUTTONS \u2014 plus inline markdown, STYLING, the MASTHEAD and "
    "`layout` has an exact shape: call tessel_page_read(op='grammar') once BEFORE composing such "
    "a page and follow it. A guessed shape is not rejected \u2014 it is downgraded to plain text "
    "\u2014 so read first rather than rewrite the page after.)\n";

// The leading space separates this sentence from the summary it is added to.
constexpr std::string_view GRAMMAR_SUMMARY =
    " op='grammar' returns the full block grammar for composing rich pages (tables, diagrams, "
    "live views, media, controls, styling, layout) \u2014 fetch it once before building "
    "anything beyond plain text and tables.";

// The reference leads into the static table and stays valid for the whole run. A registry tool
// with a family value that has no row here makes resolve_call fail with this error.
const Family& family_entry(std::string_view key) {
  for (const Family& f : FAMILIES()) {
    if (f.key == key) return f;
  }
  throw LookupError(core::quote(key));
}

// Tools outside the families have no row and raise, so resolve_call asks only for tools that carry
// a family.
std::string_view op_of(std::string_view tool) {
  for (const Op& o : OPS()) {
    if (o.tool == tool) return o.op;
  }
  throw LookupError(core::quote(tool));
}

// Needs by_name to be set, as make_registry does. The result refers to the registry's own record
// and is not a copy.
const tools::Tool& tool_at(const Registry& reg, std::string_view name) {
  const auto it = reg.by_name->find(name);
  if (it == reg.by_name->end()) throw LookupError(core::quote(name));
  return *it->second;
}

// Both tables are kept by address, so they must outlive the returned Registry and every copy of
// it.
Registry make_registry(const std::vector<tools::Tool>& tools, const ByName& by_name,
                       VisibleFn visible_tools) {
  // Filled before the cut because tool_at already reads by_name through it; the two grammar texts
  // are still empty at this point.
  Registry reg{.tools = &tools, .by_name = &by_name, .visible_tools = std::move(visible_tools)};
  const std::string& pc = tool_at(reg, "tessel_page_create").description;
  const std::size_t g0 = pc.find(GRAMMAR_START);
  // Both searches take the first match from the start of the text. An end marker ahead of the
  // start marker is therefore refused even when another one follows later.
  const std::size_t g1 = pc.find(GRAMMAR_END);
  if (g0 == std::string::npos || g1 == std::string::npos) {
    // When both markers are missing, the start marker is the one named.
    throw ValueError("tessel_page_create description lacks the grammar marker " +
                     core::quote(g0 == std::string::npos ? GRAMMAR_START : GRAMMAR_END));
  }
  // An end marker ahead of the start marker would cut an empty grammar.
  if (g1 < g0) {
    throw ValueError("tessel_page_create description holds " + core::quote(GRAMMAR_END) +
                     " before " + core::quote(GRAMMAR_START));
  }
  const std::string_view text = pc;
  // The cut includes the start marker and excludes the end marker. With g0 = 100 and g1 = 900, the
  // grammar is bytes 100 to 899 less trailing whitespace, the short text keeps bytes 0 to 99, and
  // the tail runs from byte 900 on.
  reg.page_grammar = core::rstrip(text.substr(g0, g1 - g0));
  reg.page_create_short = core::rstrip(text.substr(0, g0));
  reg.page_create_short += GRAMMAR_NOTICE;
  // The tail begins with the end marker itself, so the short description still tells what the tool
  // returns.
  reg.page_create_short += text.substr(g1);
  return reg;
}

}  // namespace detail
}  // namespace tessel::surfaces
