// The four request handlers of one connection and the compact result tagging.
#include <algorithm>
#include <memory>
#include <tuple>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "server/server.hpp"

namespace tessel::server::detail {
namespace {

// The grammar answer never changes: written once.
const mcp::RawResult& grammar_answer() {
  // A local static is initialised once even when several threads arrive together, so every
  // connection hands out the same shared text.
  static const mcp::RawResult answer{std::make_shared<const std::string>(
      mcp::result_text(mcp::JsonResult{.value = Json{{"grammar", surfaces::PAGE_GRAMMAR()}}}))};
  return answer;
}

// The error answer of a failed call: mapped, respelled on the compact profile,
// and logged with the called name and the error's type once it is written. The
// refusal of a member called by its own name keeps that name where the sentence
// names it, so it does not read as a refusal of the call form it recommends.
mcp::CallReply failed(const Connection& c, const std::string& tool_name, const std::exception& e) {
  Json err = runtime::map_error(e);
  if (c.compact) {
    // This pointer looks into err, so all use of it has to end before err is moved into
    // respell_guidance below.
    const Json* message = err.is_object() && err.contains("message") ? &err["message"] : nullptr;
    const std::string refusal = tool_name + " is not a tool on this surface";
    std::optional<std::string> kept;
    if (message && message->is_string() &&
        message->get_ref<const std::string&>().starts_with(refusal)) {
      // Only the part after the name is respelled. A message "foo is not a tool on this surface;
      // use bar" keeps "foo" as called, while "bar" may become its call form.
      kept = tool_name +
             surfaces::respell_text(
                 std::string_view(message->get_ref<const std::string&>()).substr(tool_name.size()),
                 c.derived.disp);
    }
    err = surfaces::respell_guidance(std::move(err), c.derived.disp);
    if (kept) err["message"] = std::move(*kept);
  }
  // The second member runs later, when the exception and the caller's string may be gone, so it
  // captures its own copy of the name and takes the type now.
  return {mcp::JsonResult{.value = Json{{"error", std::move(err)}}, .isError = true},
          [tool_name, type = core::error_type_name(e)] {
            core::logger().warn("tool {} failed: {}", tool_name, type);
          }};
}

}  // namespace

Json tag_op(Json result, const std::string& family, const std::string& member,
            const surfaces::Surface& surface, const std::vector<std::string>& ignored) {
  // Two reverse lookups: the family by its surface name, then the op whose member is the tool that
  // ran. Ops are (op, member) pairs, so the search is on the second half.
  const auto tool = std::find_if(surface.begin(), surface.end(),
                                 [&](const surfaces::SurfaceTool& t) { return t.name == family; });
  if (tool == surface.end()) throw LookupError("");
  const auto entry = std::find_if(tool->ops.begin(), tool->ops.end(),
                                  [&](const auto& e) { return e.second == member; });
  if (entry == tool->ops.end()) throw LookupError("");
  // This refers into the surface, not into result, so it stays valid after result is moved from.
  const std::string& op = entry->first;

  // Check the entries that must be objects before changing anything.
  const auto notes = result.find("_notes");
  // A "_notes" that is present but not truthy counts as unset and is later replaced by a fresh
  // object. One that is set but no object is refused only when there are ignored arguments to add;
  // otherwise it passes through untouched.
  const bool has_notes = notes != result.end() && core::truthy(*notes);
  if (!ignored.empty() && has_notes && !notes->is_object()) {
    throw TypeError("_notes is not an object");
  }
  // The call is readdressed only when it names the very member that ran. A next_call to another
  // tool keeps its shape here.
  const auto next = result.find("next_call");
  const bool readdress = next != result.end() && next->is_object() && next->contains("tool") &&
                         (*next)["tool"].is_string() && (*next)["tool"] == member;
  Json* next_args = readdress && next->contains("arguments") ? &(*next)["arguments"] : nullptr;
  if (next_args && core::truthy(*next_args) && !next_args->is_object()) {
    throw TypeError("next_call arguments are not an object");
  }

  // The untouched entries are moved, never copied.
  Json out = std::move(result);
  // Of the findings above, only the two flags are used past the move. The iterators and next_args
  // were taken from result, so the entries are looked up again in out.
  out["op"] = op;
  if (!ignored.empty()) {
    // Indexing creates a null entry when "_notes" is missing. The merged object is built aside and
    // then put in the slot, so earlier notes survive next to the new key.
    Json& slot = out["_notes"];
    Json merged = has_notes ? std::move(slot) : Json::object();
    merged["ignored_arguments"] = "op='" + op + "' does not take " + core::join(ignored, ", ") +
                                  "; they were NOT applied (another op of this tool takes them)";
    slot = std::move(merged);
  }
  if (readdress) {
    Json& call = out["next_call"];
    // The new arguments are collected before call is assigned, because old points into call and
    // the assignment destroys what it points to.
    Json args = {{"op", op}};
    if (Json* old = call.contains("arguments") ? &call["arguments"] : nullptr;
        old && core::truthy(*old)) {
      for (auto it = old->begin(); it != old->end(); ++it) args[it.key()] = std::move(*it);
    }
    // The whole object is replaced: keys of the old call other than "tool" and "arguments" do not
    // carry over.
    call = {{"tool", family}, {"arguments", std::move(args)}};
  }
  if (const auto w = out.find("warning"); w != out.end() && w->is_string()) {
    auto& warning = w->get_ref<std::string&>();
    // With family "pages", member "page_get" and op "get", the text "page_get was cut" becomes
    // "pages(op='get') was cut".
    if (warning.find(member) != std::string::npos) {
      warning = core::replace_all(warning, member, family + "(op='" + op + "')");
    }
  }
  return out;
}

std::vector<mcp::Tool> list_tools(const Connection& c) {
  std::vector<mcp::Tool> out;
  out.reserve(c.derived.surface.size());
  for (const auto& t : c.derived.surface) {
    // An empty title is passed on as no title at all, not as an empty string.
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
  // Searches the connection's own offer, not the whole prompt table, so a prompt left out by
  // prompts_for is refused just like a name that does not exist.
  const auto offered = [&] {
    for (const prompts::Prompt* p : c.derived.prompts) {
      if (p->name == name) return true;
    }
    return false;
  };
  // A refusal is the client's fault: the MCP layer answers it as invalid params.
  if (c.readonly || c.lean || !offered())
    throw mcp::InvalidParams("unknown prompt " + core::quote(name));
  // Missing arguments and ones that are not truthy both render as an empty object.
  const Json& args = arguments && core::truthy(*arguments) ? *arguments : core::empty_object();
  std::string text = prompts::render_prompt(name, args);
  if (c.compact) text = surfaces::respell_text(text, c.derived.disp);
  return {.description = "Tessel: " + name,
          .messages = {{.role = "user", .content = {.type = "text", .text = std::move(text)}}}};
}

mcp::CallStart call_tool(const Connection& c, const std::string& tool_name,
                         const std::optional<Json>& arguments) {
  const auto& state = c.derived;
  std::string member;
  Json args;
  std::vector<std::string> ignored;
  try {
    // Arguments that are no object are treated as none given; they are not refused at this point.
    const Json& given = arguments && arguments->is_object() && !arguments->empty()
                            ? *arguments
                            : core::empty_object();
    // Computed from the arguments as the client sent them, and carried along until tag_op can
    // report them beside the result.
    ignored = surfaces::ignored_args(state.surface, tool_name, given);
    std::tie(member, args) = surfaces::resolve_call(state.surface, tool_name, given);
    // The marker takes the place of a member name and is no tool to run, so it has to be caught
    // before the run is handed back.
    if (member == surfaces::GRAMMAR_MARKER) return mcp::CallReply(grammar_answer());
  } catch (const std::exception& e) {
    return failed(c, tool_name, e);
  }
  // The names and arguments are owned by the closure because it runs after this function has
  // returned. The connection is only borrowed: the shared pointer in build_server's handlers keeps
  // it alive. The closure is mutable so that it can move its captures on to the second stage.
  return [&c, tool_name, member = std::move(member), args = std::move(args),
          ignored = std::move(ignored)](
             std::stop_token stop) mutable -> std::variant<mcp::CallReply, mcp::CallRest> {
    Json result;
    // The clause for Cancelled stands before the general one, so that a cancellation is not turned
    // into a logged error answer.
    try {
      // A cancelled call's engine requests end at once.
      engine::StopScope scope(std::move(stop));
      result = runtime::run_tool(member, c.client, args, c.run);
    } catch (const engine::Cancelled&) {
      // Cancellation is no failure: it passes to the MCP layer, unlogged.
      throw;
    } catch (const std::exception& e) {
      return failed(c, tool_name, e);
    }
    // Without the compact profile no names need changing, so the result is the final answer and
    // there is no second stage.
    if (!c.compact) return mcp::CallReply(mcp::JsonResult{.value = std::move(result)});
    // The slot is held only while the tool runs: tagging and respelling come after.
    return [&c, tool_name = std::move(tool_name), member = std::move(member),
            ignored = std::move(ignored), result = std::move(result)]() mutable -> mcp::CallReply {
      // This closure runs after the one above has returned, so that one's try block cannot cover
      // it. Errors thrown by tag_op become an error answer here.
      try {
        // For a plain tool the member equals the called name and there is no op to report. A
        // result that is no object has no place for the added keys and is only respelled.
        if (member != tool_name && result.is_object()) {
          result = tag_op(std::move(result), tool_name, member, c.derived.surface, ignored);
        }
        // Respelling comes last: tag_op compares "next_call" and searches "warning" for the plain
        // member name, which respelling could already have changed.
        result = surfaces::respell_guidance(std::move(result), c.derived.disp);
        return mcp::JsonResult{.value = std::move(result)};
      } catch (const std::exception& e) {
        return failed(c, tool_name, e);
      }
    };
  };
}

}  // namespace tessel::server::detail
