// Plain tools, family tools and the surface of one profile.
#include <algorithm>
#include <map>
#include <utility>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/tool_names.hpp"
#include "surfaces/surfaces.hpp"

namespace tessel::surfaces::detail {

namespace {

// Sets key to value, keeping the place of an existing key.
void put(Ops& ops, const std::string& key, const std::string& value) {
  // Ops is a list of pairs because its order shows in the op enumeration and its description.
  // Putting "a", "b" and then "a" again leaves "a" first, with the new value.
  for (auto& [k, v] : ops) {
    if (k == key) {
      v = value;
      return;
    }
  }
  ops.emplace_back(key, value);
}

// Every "description" text of a schema respelled, at any depth.
void respell_schema(Json& v, const DisplayFn& disp) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "description" && it->is_string()) {
        *it = core::replace_tool_names(it->get_ref<const std::string&>(), disp);
      } else {
        // Also reached when "description" is itself an object, as it is for a property of that
        // name; its own description text is then found one level down. Other strings, such as enum
        // values, are left alone.
        respell_schema(*it, disp);
      }
    }
  } else if (v.is_array()) {
    for (Json& item : v) respell_schema(item, disp);
  }
}

}  // namespace

const Json* properties_of(const Json& schema) {
  if (!schema.is_object()) return nullptr;
  const auto it = schema.find("properties");
  // The result points into schema, so it is valid only while that schema lives and is not changed.
  return it != schema.end() && it->is_object() ? &*it : nullptr;
}

std::vector<std::string> required_of(const Json& schema) {
  std::vector<std::string> names;
  if (!schema.is_object()) return names;
  const auto it = schema.find("required");
  if (it == schema.end() || !it->is_array()) return names;
  for (const Json& n : *it) names.push_back(core::text_form(n));
  return names;
}

Json short_canvas(const Json& schema, bool docs_tool) {
  const Json* given = properties_of(schema);
  // Works on a copy, so the registry's schema keeps its full canvas entry. That entry is replaced
  // whole: none of its other keywords remain in the short form.
  Json props = given ? *given : Json::object();
  const auto canvas = props.find("canvas");
  if (canvas != props.end()) {
    *canvas = Json{{"type", "string"},
                   {"description", docs_tool ? SHORT_DOCS_CANVAS_DOC : SHORT_CANVAS_DOC}};
  }
  Json out = schema.is_object() ? schema : Json::object();
  // The result is an object with a "properties" object whatever came in. family relies on this
  // when it dereferences properties_of without a null check.
  out["properties"] = std::move(props);
  return out;
}

// ops stays empty for a plain tool, and members holds just its own name, so code that walks
// members treats plain and family tools alike.
SurfaceTool single(const tools::Tool& t, bool compact) {
  return SurfaceTool{
      .name = t.name,
      .title = t.title,
      .description = t.description,
      .input_schema = compact ? short_canvas(t.input_schema, t.docs_tool) : t.input_schema,
      .annotations = t.annotations,
      .members = {t.name},
      .writes = t.writes};
}

// Merges the members into one tool that is steered by "op". The list must not be empty, since the
// annotations start from its first entry, and its order sets the order of the ops and description
// lines.
SurfaceTool family(const Registry& reg, std::string_view family,
                   const std::vector<const tools::Tool*>& members, bool grammar) {
  const Family& entry = family_entry(family);
  std::string summary(entry.summary);
  if (grammar) summary += GRAMMAR_SUMMARY;

  Ops ops;
  for (const tools::Tool* m : members) put(ops, std::string(op_of(m->name)), m->name);

  Json props = Json::object();
  std::map<std::string, NameSet> owners;
  std::map<std::string, std::vector<std::string>> required_by_op;
  for (const tools::Tool* m : members) {
    const std::string op(op_of(m->name));
    // Kept in a local because properties_of returns a pointer into it.
    const Json schema = short_canvas(m->input_schema, m->docs_tool);
    for (const auto& [prop, prop_schema] : properties_of(schema)->items()) {
      // When several members share a property name, the first member's schema is the one shown;
      // owners still records every op that takes it.
      if (!props.contains(prop)) props[prop] = prop_schema;
      owners[prop].insert(op);
    }
    required_by_op[op] = required_of(schema);
  }

  NameSet all_ops;
  for (const auto& [op, tool] : ops) all_ops.insert(op);
  for (auto it = props.begin(); it != props.end(); ++it) {
    const NameSet& by = owners[it.key()];
    // A property that all ops take needs no note. With ops "find" and "list", one that only "find"
    // takes has its description start with "(ops: find) ".
    if (by == all_ops || !it->is_object()) continue;
    const auto d = it->find("description");
    const std::string before = d != it->end() && core::truthy(*d) ? core::text_form(*d) : "";
    (*it)["description"] = "(ops: " + core::join({by.begin(), by.end()}, ", ") + ") " + before;
  }

  std::vector<std::string> op_lines;
  std::vector<std::string> enumeration;
  for (const auto& [op, tool] : ops) {
    std::string line = "'" + op + "'";
    const auto& required = required_by_op[op];
    // The merged schema can require only "op", since a call of one op need not carry another's
    // arguments. What each op needs is therefore told in words, as in "'find' (requires query)".
    if (!required.empty()) line += " (requires " + core::join(required, ", ") + ")";
    op_lines.push_back(std::move(line));
    enumeration.push_back(op);
  }
  std::string op_description = "which operation: " + core::join(op_lines, "; ");

  std::vector<std::string> lines = {summary};
  for (const tools::Tool* m : members) {
    lines.push_back("op='" + std::string(op_of(m->name)) + "': " +
                    (m->name == "tessel_page_create" ? reg.page_create_short : m->description));
  }
  // Added after the ownership notes and left out of ops: grammar has no member behind it, and
  // counting it as an op would make every property look partial.
  if (grammar) {
    lines.emplace_back("op='grammar': returns the block grammar as text (no arguments).");
    enumeration.emplace_back("grammar");
    op_description += "; 'grammar' (no arguments)";
  }

  Json merged_props = Json::object();
  // The member properties are merged in after this entry, so no member may have a property of its
  // own called "op": it would replace the selector.
  merged_props["op"] = {{"type", "string"}, {"enum", enumeration}, {"description", op_description}};
  for (auto it = props.begin(); it != props.end(); ++it) merged_props[it.key()] = std::move(*it);

  Json annotations = members.front()->annotations;
  annotations["title"] = entry.title;

  std::vector<std::string> names;
  for (const tools::Tool* m : members) names.push_back(m->name);
  return SurfaceTool{.name = std::string(entry.tool),
                     .title = std::string(entry.title),
                     .description = core::join(lines, "\n"),
                     .input_schema = {{"type", "object"},
                                      {"properties", std::move(merged_props)},
                                      {"required", {"op"}}},
                     .annotations = std::move(annotations),
                     .members = std::move(names),
                     .ops = std::move(ops),
                     .writes = std::any_of(members.begin(), members.end(),
                                           [](const tools::Tool* m) { return m->writes; })};
}

SurfaceTool respell(const SurfaceTool& st, const DisplayFn& disp) {
  // Only the description and the schema's description texts change. The name, members and ops stay
  // as they are, because calls are resolved and tagged by them.
  SurfaceTool out = st;
  out.description = core::replace_tool_names(st.description, disp);
  respell_schema(out.input_schema, disp);
  return out;
}

Surface build_surface(const Registry& reg, core::Profile profile, const SurfaceOptions& options) {
  const bool compact = profile == core::Profile::compact;
  const std::vector<const tools::Tool*> visible =
      reg.visible_tools({.readonly = options.readonly,
                         .profile = compact ? core::Profile::full : profile,
                         .absent = options.absent});
  Surface out;
  if (!compact) {
    for (const tools::Tool* t : visible) out.push_back(single(*t, false));
    return out;
  }
  // Decides whether the page_read family offers the grammar op: only when at least one authoring
  // tool is visible.
  const bool authoring = std::any_of(visible.begin(), visible.end(), [](const tools::Tool* t) {
    return std::find(AUTHORING.begin(), AUTHORING.end(), t->name) != AUTHORING.end();
  });
  NameSet placed;
  for (const tools::Tool* t : visible) {
    if (!t->family) {
      out.push_back(single(*t, true));
    } else if (placed.insert(*t->family).second) {
      std::vector<const tools::Tool*> members;
      for (const tools::Tool* m : visible) {
        // Members come from the visible tools alone, so a hidden or absent tool adds no op. The
        // list holds at least the tool that led here.
        if (m->family == t->family) members.push_back(m);
      }
      out.push_back(family(reg, *t->family, members, *t->family == "page_read" && authoring));
    }
  }
  // Respelling needs a second pass: a description may name a tool that is placed later, so the
  // display names are taken from the complete surface.
  const DisplayFn disp = display_name(out);
  for (SurfaceTool& st : out) st = respell(st, disp);
  return out;
}

}  // namespace tessel::surfaces::detail
