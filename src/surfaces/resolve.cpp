// Call resolution on a surface and the arguments a family op ignores.
#include <algorithm>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "surfaces/surfaces.hpp"

namespace tessel::surfaces::detail {

namespace {

// The value under key of an object; LookupError quoting the key when absent.
const Json& at_key(const Json& obj, std::string_view key) {
  // A value that is no object is treated like a missing key, so the chained lookups in
  // resolve_family_call raise the same LookupError wherever the chain breaks, naming the key that
  // could not be read.
  if (obj.is_object()) {
    const auto it = obj.find(key);
    if (it != obj.end()) return *it;
  }
  throw LookupError(core::quote(key));
}

// The op text of a call: "" for a false value, else its text form, stripped.
std::string op_text(const Json& value) {
  return core::truthy(value) ? core::strip(core::text_form(value)) : std::string();
}

// The op text of the arguments (absent "op" gives "").
std::string op_text_of(const Json& args) {
  if (!args.is_object()) return {};
  const auto it = args.find("op");
  return it == args.end() ? std::string() : op_text(*it);
}

// A schema without a "properties" object has no properties at all, so each argument checked
// against it counts as foreign.
bool has_property(const Json& schema, const std::string& name) {
  const Json* props = properties_of(schema);
  return props && props->contains(name);
}

// The pointer leads into ops and stays valid only while the surface is alive and unchanged. Null
// means that no op has this text; resolve_family_call turns that into a refusal, ignored_args into
// an empty list.
const std::string* target_of(const Ops& ops, std::string_view op) {
  for (const auto& [k, tool] : ops) {
    if (k == op) return &tool;
  }
  return nullptr;
}

const SurfaceTool* find_tool(const Surface& surface, std::string_view name) {
  for (const SurfaceTool& st : surface) {
    if (st.name == name) return &st;
  }
  return nullptr;
}

// The copy of the call's arguments that resolution hands on.
Json copy_args(const Json& args) {
  // Null stands for a call without arguments. The result is a separate object, so the later erase
  // of "op" leaves the caller's args alone.
  if (args.is_null()) return Json::object();
  if (!args.is_object()) throw TypeError("tool arguments must be an object");
  return args;
}

// Marked noreturn because callers go on as if their check had passed: resolve_family_call
// dereferences target right after refusing a null one.
[[noreturn]] void refuse(std::string message) { throw ToolInputError(std::move(message)); }

// "'list'; 'get' requires page_id": each op with the required names of its tool.
std::string op_help(const Registry& reg, const SurfaceTool& st) {
  std::vector<std::string> items;
  for (const auto& [op, tool] : st.ops) {
    std::string item = "'" + op + "'";
    const auto required = required_of(tool_at(reg, tool).input_schema);
    if (!required.empty()) item += " requires " + core::join(required, ", ");
    items.push_back(std::move(item));
  }
  return core::join(items, "; ");
}

// Checks run in a fixed order: grammar, known op, required arguments, stray arguments. The first
// one that fails decides the message.
std::pair<std::string, Json> resolve_family_call(const Registry& reg, const SurfaceTool& st,
                                                 Json call_args) {
  const std::string name = st.name;
  std::string op;
  if (const auto it = call_args.find("op"); it != call_args.end()) {
    // The text is taken before the erase, which destroys the value. Erasing keeps "op" out of the
    // arguments handed to the underlying tool.
    op = op_text(*it);
    call_args.erase(it);
  }
  // Built up front because all three refusals end with it. It looks up the tool of every op, so
  // one op whose tool is not in the registry raises LookupError whichever op was called.
  const std::string help = op_help(reg, st);
  // Grammar has no underlying tool, so whether it is offered is read from the enum of the family's
  // schema and not from st.ops. A schema without that path raises LookupError.
  const Json& enumeration = at_key(at_key(at_key(st.input_schema, "properties"), "op"), "enum");
  const bool grammar = enumeration.is_array() && std::find(enumeration.begin(), enumeration.end(),
                                                           Json("grammar")) != enumeration.end();
  // Answered before the op lookup, with empty arguments: whatever else the call carried is dropped
  // unchecked.
  if (name == "tessel_page_read" && op == "grammar" && grammar) {
    return {std::string(GRAMMAR_MARKER), Json::object()};
  }
  const std::string* target = target_of(st.ops, op);
  // An absent op arrives here as empty text and is refused with the list of choices; no default op
  // is picked for a family tool on the surface.
  if (!target) {
    std::vector<std::string> names;
    for (const auto& [k, tool] : st.ops) names.push_back(k);
    refuse(name + " needs op = one of " + core::list_value(names) +
           (grammar ? " or 'grammar'" : "") + " (got " + core::quote(op) + "). Ops: " + help);
  }
  const tools::Tool& tool = tool_at(reg, *target);
  std::vector<std::string> missing;
  for (const std::string& r : required_of(tool.input_schema)) {
    // Only the presence of the key counts, so page_id given as null is not reported as missing.
    if (!call_args.contains(r)) missing.push_back(r);
  }
  if (!missing.empty()) {
    refuse(name + " op='" + op + "' requires " + core::join(missing, ", ") + ". Ops: " + help);
  }
  std::vector<std::string> stray;
  for (auto it = call_args.begin(); it != call_args.end(); ++it) {
    const std::string& k = it.key();
    // The family's merged schema is consulted too, so an argument belonging to a sibling op is let
    // through and handed on; ignored_args is what reports it. If the family knows page_id and the
    // chosen op does not, page_id passes here, while a key that neither schema has is refused.
    if (k != "canvas" && !has_property(tool.input_schema, k) && !has_property(st.input_schema, k)) {
      stray.push_back(k);
    }
  }
  if (!stray.empty()) {
    refuse(name + " op='" + op + "' does not take " +
           core::join(core::sorted(std::move(stray)), ", ") + ". Ops: " + help);
  }
  return {tool.name, std::move(call_args)};
}

}  // namespace

// The name is tried as a tool on the surface, then as a registry tool, then as a family tool the
// surface lacks. The order matters, since a surface entry must win over the fallbacks.
std::pair<std::string, Json> resolve_call(const Registry& reg, const Surface& surface,
                                          std::string_view name, const Json& args) {
  Json call_args = copy_args(args);
  if (const SurfaceTool* st = find_tool(surface, name)) {
    if (!st->is_family()) return {st->name, std::move(call_args)};
    return resolve_family_call(reg, *st, std::move(call_args));
  }
  if (const auto it = reg.by_name->find(name); it != reg.by_name->end()) {
    const tools::Tool& tool = *it->second;
    if (tool.family) {
      const Family& fam = family_entry(*tool.family);
      // An underlying name is refused when its family tool is on the surface: tessel_page_get next
      // to tessel_page_read leads to advice to call tessel_page_read with op='get'.
      if (find_tool(surface, fam.tool)) {
        refuse(tool.name + " is not a tool on this surface (compact): call " +
               std::string(fam.tool) + " with op='" + std::string(op_of(tool.name)) + "'.");
      }
    }
    return {tool.name, std::move(call_args)};
  }
  const Family* fam = nullptr;
  for (const Family& f : FAMILIES()) {
    if (f.tool == name) {
      fam = &f;
      break;
    }
  }
  std::vector<const tools::Tool*> members;
  if (fam) {
    for (const tools::Tool& t : *reg.tools) {
      if (t.family == fam->key) members.push_back(&t);
    }
  }
  // If the surface shows a member under its own name, the family name is not translated but
  // refused as unknown, with the valid names listed.
  const bool member_shown = std::any_of(members.begin(), members.end(), [&](const tools::Tool* m) {
    return find_tool(surface, m->name) != nullptr;
  });
  if (!fam || member_shown) {
    std::vector<std::string> names;
    for (const SurfaceTool& st : surface) names.push_back(st.name);
    refuse("unknown tool " + core::quote(name) +
           " on this surface; valid: " + core::join(core::sorted(std::move(names)), ", "));
  }
  // Also guards the front() call at the end, which needs at least one member.
  if (members.empty()) throw LookupError("family " + core::quote(fam->key) + " has no tools");
  const std::string op = op_text_of(call_args);
  call_args.erase("op");
  for (const tools::Tool* m : members) {
    // op_of raises LookupError for a member that has no row in OPS.
    if (op_of(m->name) == op) return {m->name, std::move(call_args)};
  }
  // Unlike a family tool on the surface, an absent or unmatched op falls back here to the first
  // member in registry order.
  return {members.front()->name, std::move(call_args)};
}

std::vector<std::string> ignored_args(const Registry& reg, const Surface& surface,
                                      std::string_view name, const Json& args) {
  const SurfaceTool* st = find_tool(surface, name);
  // Nothing is refused here: a plain tool, an unknown name or arguments that are no object give an
  // empty list, and complaints are left to resolve_call.
  if (!st || !st->is_family() || !args.is_object()) return {};
  const std::string* target = target_of(st->ops, op_text_of(args));
  if (!target) return {};
  const Json& schema = tool_at(reg, *target).input_schema;
  std::vector<std::string> ignored;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& k = it.key();
    if (k != "canvas" && k != "op" && !has_property(schema, k)) ignored.push_back(k);
  }
  return core::sorted(std::move(ignored));
}

}  // namespace tessel::surfaces::detail
