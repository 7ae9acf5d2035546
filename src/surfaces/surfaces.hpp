// Tool surfaces: the catalogue one connection offers. Profiles "full", "lean" and
// "compact"; the seven family tools of the compact profile with their `op` argument
// and merged input schemas; display names and alias lines; respelling of tool names
// in descriptions, texts and results; and resolution of a surface call into a call
// of an underlying registry tool.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/profile.hpp"
#include "core/text.hpp"
#include "tools/tools.hpp"

namespace tessel::surfaces {

// One tool family of the compact profile: its key (the registry's `family`
// value), the family tool's name and title, and the first line of its description.
struct Family {
  std::string_view key;
  std::string_view tool;
  std::string_view title;
  std::string_view summary;
};

// One member tool and the op that selects it on its family tool.
struct Op {
  std::string_view tool;
  std::string_view op;
};

// The seven families, in surface order ("graph", "maintain", "page_read", ...).
const std::array<Family, 7>& FAMILIES();
// The 24 member tools with their ops, in table order.
const std::array<Op, 24>& OPS();

// The known tool profiles, in the order the refusal of an unknown one lists them.
inline constexpr std::array<std::string_view, 3> PROFILES = core::PROFILE_NAMES;

// The block grammar cut out of the registry's tessel_page_create description, from
// "• DIAGRAM" up to "Returns {page_id, title, blocks_written", trailing
// whitespace removed. Cut once, on first use; a missing marker raises ValueError
// (and again on every later use), never an empty grammar.
const std::string& PAGE_GRAMMAR();
// The page-create description with the grammar replaced by a short notice that
// points at tessel_page_read(op='grammar'). Fails like PAGE_GRAMMAR().
const std::string& PAGE_CREATE_SHORT();

// Op name -> underlying tool name, in member order.
using Ops = std::vector<std::pair<std::string, std::string>>;

// One tool as a connection offers it.
struct SurfaceTool {
  std::string name;
  std::string title;
  std::string description;
  Json input_schema;
  Json annotations;
  std::vector<std::string> members;  // a plain tool's own name; a family's visible members
  Ops ops = {};                      // empty for a plain tool
  bool writes = false;

  bool is_family() const { return !ops.empty(); }
  bool operator==(const SurfaceTool&) const = default;
};

// The ordered tools of one connection.
using Surface = std::vector<SurfaceTool>;

// Maps a tool name to the name a connection shows.
using DisplayFn = std::function<std::string(std::string_view)>;

struct SurfaceOptions {
  bool readonly = false;
  NameSet absent = {};  // tools hidden on this engine
};

// The surface of one connection: on "full" and "lean" one plain tool per visible
// registry tool; on "compact" each family folded into one family tool at the place
// of its first visible member, canvas parameters shortened and every description
// respelled. An unknown profile raises LookupError, e.g. for "Compact":
// "unknown tool profile 'Compact'; known: ['full', 'lean', 'compact']".
Surface build_surface(std::string_view profile = "full", const SurfaceOptions& options = {});
// The same for a profile already read.
Surface build_surface(core::Profile profile, const SurfaceOptions& options = {});

// The display function of a surface: a family member becomes
// "tessel_graph(op='neighborhood')"; every other name comes back unchanged.
// The mapping is built here once; calling the function only looks it up.
DisplayFn display_name(const Surface& surface);

// Every family member with the call that replaces it, joined by "; ", e.g.
// "tessel_neighborhood → tessel_graph op=neighborhood; tessel_subgraph → tessel_graph
// op=subgraph"; "" on a surface without family tools.
std::string alias_lines(const Surface& surface);

// The names the surface offers (family tools under their own names).
NameSet surface_names(const Surface& surface);

// The text with every tool name (matches of "tessel_[a-z_]+" not ending in "__")
// replaced by disp's answer: "see tessel_page_get" -> "see tessel_page_read(op='get')".
std::string respell_text(std::string_view text, const DisplayFn& disp);

// A tool result, error payload or prompt text with the tool names of its guidance
// respelled by disp; content values (page bodies, blocks, answers, node lists ...)
// and doc names keep the underlying names, except the truncation marker "read
// tessel_doc_get('" inside a "body" text. Same shape and key order as obj. Pass an rvalue to reuse
// its storage; an lvalue is copied and stays unchanged.
Json respell_guidance(Json obj, const DisplayFn& disp);

// The name resolve_call answers for tessel_page_read(op='grammar'): no tool has it
// (it ends in "__"), so a caller that compares with it answers the page grammar
// instead of running a tool.
inline constexpr std::string_view GRAMMAR_MARKER = "__grammar__";

// The call of `name` with `args` (an object, or null for none) on the surface,
// resolved into (underlying tool name, new arguments), or (GRAMMAR_MARKER, {})
// for tessel_page_read(op='grammar'). "op" is dropped when a family tool name was
// resolved; args itself is never changed. A bad call raises ToolInputError with a
// sentence for the agent; a broken table raises LookupError.
std::pair<std::string, Json> resolve_call(const Surface& surface, std::string_view name,
                                          const Json& args);

// The arguments of a family call that its op does not take (neither the op's
// properties nor "canvas" nor "op"), sorted; empty unless `name` is a family tool
// of the surface called with one of its ops.
std::vector<std::string> ignored_args(const Surface& surface, std::string_view name,
                                      const Json& args);

namespace detail {

inline constexpr std::string_view GRAMMAR_START = "\u2022 DIAGRAM";
inline constexpr std::string_view GRAMMAR_END = "Returns {page_id, title, blocks_written";

inline constexpr std::string_view SHORT_CANVAS_DOC =
    "Canvas for THIS call only (name | id | canvas_handle). Omitted = the connection's "
    "immutable default. Nothing is remembered between calls.";
inline constexpr std::string_view SHORT_DOCS_CANVAS_DOC =
    "Canvas holding the agent docs, for THIS call only. Omitted = the configured docs canvas "
    "(TESSEL_DOCS_CANVAS).";

// The page-authoring tools; a compact surface offers op='grammar' only when one is visible.
inline constexpr std::array<std::string_view, 5> AUTHORING = {
    "tessel_page_create", "tessel_page_append", "tessel_page_update", "tessel_page_write",
    "tessel_page_insert"};

// Result keys whose text values are guidance (respelled) ...
inline constexpr std::array<std::string_view, 13> GUIDANCE_KEYS = {
    "note",  "notes",   "_notes", "warning", "hint",  "refused", "reason",
    "error", "message", "detail", "recover", "setup", "more"};
// ... and those whose values are content (kept).
inline constexpr std::array<std::string_view, 16> CONTENT_KEYS = {
    "body",      "text",     "blocks", "answer", "one_liner", "when_to_use", "items",  "candidates",
    "citations", "evidence", "nodes",  "edges",  "pages",     "docs",        "pinned", "skills"};

// Keys whose values are doc names as saved, which may hold a tool name
// ("tessel_doc_get-tips"): the digest's list of instructions and the registry
// notes' dropped names. Never respelled, also inside a guidance mapping; a list
// of mappings under them is walked like a content list.
inline constexpr std::array<std::string_view, 2> DOC_NAME_KEYS = {"instructions", "duplicates"};

// The part of the truncation marker that names the doc tool.
inline constexpr std::string_view TRUNC_TEXT = "read tessel_doc_get('";

// The grammar notice put in place of the grammar in PAGE_CREATE_SHORT, and the
// sentence added to the page_read summary when the family offers op='grammar'.
extern const std::string_view GRAMMAR_NOTICE;
extern const std::string_view GRAMMAR_SUMMARY;

// The family of a key, the op of a member tool; LookupError (quoting the name) when absent.
const Family& family_entry(std::string_view key);
std::string_view op_of(std::string_view tool);

// The registry as this module sees it, with the page grammar cut from it. The
// public functions use the real registry; tests hand in a fixture.
using ByName = std::map<std::string, const tools::Tool*, std::less<>>;
using VisibleFn = std::function<std::vector<const tools::Tool*>(const tools::VisibleOptions&)>;
struct Registry {
  const std::vector<tools::Tool>* tools = nullptr;  // catalogue order
  const ByName* by_name = nullptr;
  VisibleFn visible_tools;
  std::string page_grammar = {};
  std::string page_create_short = {};
};

// Builds the view and cuts the grammar. Raises LookupError when by_name lacks
// tessel_page_create, ValueError when its description lacks a marker or holds
// the end marker before the start marker.
Registry make_registry(const std::vector<tools::Tool>& tools, const ByName& by_name,
                       VisibleFn visible_tools);
// The view of the real registry, built on first use.
const Registry& registry();

// The record a registry lookup must find; LookupError quoting the name otherwise.
const tools::Tool& tool_at(const Registry& reg, std::string_view name);

// The schema's "properties" object, or nullptr when it has none.
const Json* properties_of(const Json& schema);
// The text forms of the schema's "required" list (none when it has none).
std::vector<std::string> required_of(const Json& schema);

// A copy of the schema whose "canvas" property, when present, is the short
// {"type": "string", "description": ...} (the docs wording for a docs tool).
Json short_canvas(const Json& schema, bool docs_tool);
// One registry tool offered as itself; with compact its canvas parameter is shortened.
SurfaceTool single(const tools::Tool& t, bool compact);
// The family tool of `family` from its visible members (catalogue order, non-empty).
SurfaceTool family(const Registry& reg, std::string_view family,
                   const std::vector<const tools::Tool*>& members, bool grammar = false);
// A copy of st with its description and every "description" text of its schema respelled.
SurfaceTool respell(const SurfaceTool& st, const DisplayFn& disp);

Surface build_surface(const Registry& reg, core::Profile profile, const SurfaceOptions& options);
std::pair<std::string, Json> resolve_call(const Registry& reg, const Surface& surface,
                                          std::string_view name, const Json& args);
std::vector<std::string> ignored_args(const Registry& reg, const Surface& surface,
                                      std::string_view name, const Json& args);

}  // namespace detail
}  // namespace tessel::surfaces
