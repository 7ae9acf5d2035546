#include "runtime/runtime.hpp"

#include <vector>

#include "core/format.hpp"
#include "core/secrets.hpp"
#include "explain/explain.hpp"
#include "tools/tools.hpp"

namespace tessel::runtime {
namespace {

// The lean tools in catalogue order, as a refusal names them.
std::string lean_names() {
  std::vector<std::string> names;
  for (const tools::Tool& t : tools::TOOLS()) {
    if (tools::LEAN_TOOLS().contains(t.name)) names.push_back(t.name);
  }
  return core::join(names, ", ");
}

// The refusal sentence for a tool this connection does not offer, or "" when it does.
std::string refusal(const std::string& name, const RunOptions& options) {
  const auto it = tools::BY_NAME().find(name);
  if (it == tools::BY_NAME().end()) {
    return "unknown tool " + core::quote(name) +
           " — this server has no such tool; call one of the tools in the tool list.";
  }
  const tools::Tool& tool = *it->second;
  if (options.readonly && tool.writes) {
    return name +
           " changes data and this connection is read-only — use a tool that only reads, or "
           "ask the user for a connection without read-only mode.";
  }
  // Without an export root the sync tools are hidden, whatever the engine serves.
  if (synctools::is_sync_tool(name) && !options.sync) {
    return name +
           " needs an export root — the user sets TESSEL_EXPORT_ROOT to the repository and "
           "restarts tessel-mcp.";
  }
  if (options.absent.contains(name)) {
    return name +
           " is not available on this Tessel engine — use the tools in the tool list instead.";
  }
  if (options.profile == core::Profile::lean && !tools::LEAN_TOOLS().contains(name)) {
    return name + " is not part of this connection's lean tool profile — use one of " +
           lean_names() + ", or ask the user for the full profile.";
  }
  return "";
}

// Whether the request that failed may have changed data: never a GET, which
// a write tool makes only to read before it writes.
bool may_have_written(const tools::Tool& tool, const engine::HttpError& e) {
  return tool.writes && !(e.request() && e.request()->method == "GET");
}

// The read that shows whether an engine tool's write to a page landed:
// tessel_page_get of the page it names, in the canvas it names; none for a
// tool that only reads or names no page.
std::optional<std::string> page_read_call(const tools::Tool& tool, const Json& args) {
  if (!tool.writes || !args.is_object()) return std::nullopt;
  const auto page = args.find("page_id");
  if (page == args.end() || !page->is_string()) return std::nullopt;
  const auto canvas = args.find("canvas");
  return explain::call("tessel_page_get",
                       canvas != args.end() && canvas->is_string()
                           ? std::optional(canvas->get<std::string>())
                           : std::nullopt,
                       {{"page_id", *page}});
}

// Runs one tool's work and explains its engine failures here, where the tool and
// its writes flag are known; a stop and any other failure pass through.
template <class Work>
Json run_local(const std::string& name, const tools::Tool& tool, Work&& work,
               const explain::TimeoutOptions& timeout = {}) {
  try {
    return work();
  } catch (const engine::Cancelled&) {
    throw;
  } catch (const engine::TimeoutError& e) {
    throw EngineFailure(explain::timeout(name, e, may_have_written(tool, e), timeout),
                        core::error_type_name(e));
  } catch (const engine::RedirectError& e) {
    throw EngineFailure(explain::connection_failure(name, e, may_have_written(tool, e)),
                        core::error_type_name(e));
  } catch (const engine::StatusError& e) {
    throw EngineFailure(explain::http_failure(name, e, may_have_written(tool, e)),
                        core::error_type_name(e));
  } catch (const engine::TransportError& e) {
    throw EngineFailure(explain::connection_failure(name, e, may_have_written(tool, e)),
                        core::error_type_name(e));
  }
}

// One tool run, before anything rides on its result.
Json run_one(const std::string& name, engine::TesselClient& client, const Json& args,
             const RunOptions& options) {
  if (const std::string refused = refusal(name, options); !refused.empty()) {
    throw ToolInputError(refused);
  }
  const tools::Tool& tool = *tools::BY_NAME().find(name)->second;
  const Json& given = args.is_null() ? core::empty_object() : args;
  if (doctools::is_doc_tool(name)) {
    std::optional<doctools::DocsState> defaults;
    doctools::DocsState& docs =
        options.docs ? *options.docs : defaults.emplace(refresh::DocsConfig{});
    Json result =
        run_local(name, tool, [&] { return doctools::run_doc_tool(name, client, given, docs); },
                  {.read_call = doctools::read_call(name, given)});
    // setup asks for writes, which a read-only connection cannot make.
    if (options.readonly && result.is_object()) result.erase("setup");
    return result;
  }
  if (synctools::is_sync_tool(name)) {
    const std::string docs_canvas =
        options.docs ? options.docs->config().canvas : std::string(refresh::DEFAULT_DOCS_CANVAS);
    return run_local(name, tool, [&] {
      return synctools::run_sync_tool(name, client, given, *options.sync, docs_canvas);
    });
  }
  // Member by member: an initializer list would copy each value twice, and
  // the alias lines of a compact connection are long.
  Json context = Json::object();
  auto& members = context.get_ref<Json::object_t&>();
  members.reserve(6);
  members.emplace("readonly", options.readonly);
  members.emplace("strict", options.strict);
  members.emplace("profile", core::profile_name(options.profile));
  members.emplace("key", options.key ? *options.key : Json(nullptr));
  members.emplace("aliases", options.aliases);
  members.emplace("docs_tool", tool.docs_tool);
  return run_local(name, tool,
                   [&] {
                     try {
                       return client.call_tool(name, given, context);
                     } catch (const engine::TransportError& e) {
                       // A run the engine dropped with a kept connection goes once more when the
                       // tool only reads, as the client does for a GET: a repeat changes nothing.
                       if (tool.writes || !e.stale()) throw;
                       return client.call_tool(name, given, context);
                     }
                   },
                   {.read_call = page_read_call(tool, given)});
}

// True for a tool whose results the engine makes: those carry the digest.
bool forwarded(const std::string& name) {
  return !doctools::is_doc_tool(name) && !synctools::is_sync_tool(name);
}

}  // namespace

Json run_tool(const std::string& name, engine::TesselClient& client, const Json& args,
              const RunOptions& options) {
  Json result;
  try {
    result = run_one(name, client, args, options);
  } catch (...) {
    if (options.docs) doctools::count_call(client, *options.docs);
    throw;
  }
  if (!options.docs) return result;
  const auto it = tools::BY_NAME().find(name);
  if (forwarded(name) && !it->second->docs_tool) {
    // setup asks for writes, which a read-only connection cannot make.
    doctools::annotate_result(result, client, *options.docs, !options.readonly);
  } else {
    doctools::count_call(client, *options.docs);
  }
  return result;
}

Json map_error(const std::exception& error) noexcept {
  try {
    const bool own_sentence = dynamic_cast<const ToolInputError*>(&error) != nullptr ||
                              dynamic_cast<const EngineFailure*>(&error) != nullptr;
    // A sentence of ours may quote the engine; the key never leaves with it.
    const std::string message =
        own_sentence ? core::redact_secrets(error.what()) : explain::failure(error);
    return Json{{"type", core::error_type_name(error)}, {"message", message}};
  } catch (...) {
    try {
      return Json{{"type", "Error"}, {"message", "The tool failed."}};
    } catch (...) {
      return Json();  // out of memory: null needs no allocation
    }
  }
}

}  // namespace tessel::runtime
