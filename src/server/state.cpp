// What a connection derives once: its surface state, the prompts it offers, its
// instructions text; and the tool manifest of any settings.
#include <algorithm>

#include "core/format.hpp"
#include "core/tool_names.hpp"
#include "instructions/instructions.hpp"
#include "refresh/refresh.hpp"
#include "server/server.hpp"
#include "tools/tools.hpp"

namespace tessel::server {
namespace detail {

const NameSet& OPT_IN_TOOLS() {
  static const NameSet names = {"tessel_docs_export", "tessel_page_export", "tessel_page_import",
                                "tessel_ingest_file"};
  return names;
}

const NameSet& ALL_TOOL_NAMES() {
  // The lambda runs on the first call only; later calls return the same set, so the registry is
  // walked once.
  static const NameSet names = [] {
    NameSet out;
    for (const auto& t : tools::TOOLS()) out.insert(t.name);
    return out;
  }();
  return names;
}

// Members are initialised in the order the struct declares them, not in the order of this list.
// surface reads absent, which has already taken over the parameter, and disp, aliases and prompts
// read surface. Moving a field in the struct can therefore make one of them read a member that is
// not yet built.
SurfaceState::SurfaceState(core::Profile profile_, bool readonly_, NameSet absent_, bool lean_,
                           bool compact_)
    : profile(profile_),
      readonly(readonly_),
      absent(std::move(absent_)),
      lean(lean_),
      compact(compact_),
      surface(surfaces::build_surface(profile, {.readonly = readonly, .absent = absent})),
      disp(surfaces::display_name(surface)),
      aliases(compact ? surfaces::alias_lines(surface) : std::string()),
      prompts(prompts_for(surface, {.readonly = readonly, .lean = lean})) {}

}  // namespace detail

std::vector<const prompts::Prompt*> prompts_for(const surfaces::Surface& surface,
                                                const PromptsOptions& options) {
  std::vector<const prompts::Prompt*> offered;
  if (options.readonly || options.lean) return offered;
  NameSet on_surface;
  // Members are collected, not surface names. On a compact surface a prompt may thus name a tool
  // that is reachable only as an op of a family.
  for (const auto& t : surface) on_surface.insert(t.members.begin(), t.members.end());
  const NameSet& all = detail::ALL_TOOL_NAMES();
  const NameSet& opt_in = detail::OPT_IN_TOOLS();
  for (const auto& p : prompts::PROMPTS()) {
    // Every argument gets a filler, so the whole text is rendered with no value missing, and the
    // filler itself names no tool.
    Json args = Json::object();
    for (const auto& a : p.arguments) args[a.name] = "x";
    const std::string text = prompts::render_prompt(p.name, args);
    bool ok = true;
    // One missing tool is enough to drop the prompt. A match that is no registry name is passed
    // over, and so is an opt-in name such as tessel_page_export, even when the surface lacks it.
    for (const auto& m : core::scan_tool_matches(text)) {
      const auto it = all.find(std::string(m.text));
      if (it != all.end() && !opt_in.contains(*it) && !on_surface.contains(*it)) {
        ok = false;
        break;
      }
    }
    // The address of the table entry is stored, not a copy, so the table must stay in place for as
    // long as a surface state uses it.
    if (ok) offered.push_back(&p);
  }
  return offered;
}

namespace {

// The profile of these settings; a name that is no profile shows what "full" does.
core::Profile profile_of(const InstructionsOptions& options) {
  // More lenient than connect, which parses the same name with parse_profile. In build_server the
  // instructions step therefore accepts an unknown name, and the failure comes from the step after
  // it.
  return core::find_profile(options.profile).value_or(core::Profile::full);
}

// The names of the tools a connection of these settings shows, in registry order;
// on a compact connection those of the full profile, whose names the
// instructions text is rendered from.
std::vector<std::string> visible_names(const InstructionsOptions& options) {
  const core::Profile profile = profile_of(options);
  const core::Profile base = profile == core::Profile::compact ? core::Profile::full : profile;
  std::vector<std::string> names;
  for (const tools::Tool* t : tools::visible_tools(
           {.readonly = options.readonly, .profile = base, .absent = options.absent})) {
    names.push_back(t->name);
  }
  return names;
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool shows_standing_docs(const InstructionsOptions& options) {
  // The same test guards the handshake text in instructions_for. The two have to change together,
  // or a caller would read docs that are not shown, or skip ones that are.
  return holds(visible_names(options), "tessel_docs_refresh");
}

std::string instructions_for(const InstructionsOptions& options) {
  const std::vector<std::string> names = visible_names(options);
  const auto visible = [&](std::string_view name) { return holds(names, name); };
  // Returns an empty string when there is nothing to show, so both callers below can append it
  // unconditionally. The separator is part of the returned text for the same reason.
  const auto standing = [&](const surfaces::DisplayFn& disp) -> std::string {
    if (!options.standing || !visible("tessel_docs_refresh")) return "";
    refresh::HandshakeOptions hs;
    hs.error = options.standing->error;
    hs.tessel_first = visible("tessel_remember");
    // An empty display function leaves hs.display unset, which is the case on every profile but
    // compact. The closure holds its own copy of disp.
    if (disp) hs.display = [disp](const std::string& name) { return disp(name); };
    return "\n\n" + refresh::handshake_text(options.standing->docs, hs);
  };

  if (profile_of(options) != core::Profile::compact) {
    return instructions::render(names, {.profile = options.profile, .readonly = options.readonly}) +
           standing(nullptr);
  }
  // Built afresh from the settings, because this function also serves callers that have no
  // connection. Family names and call forms come from the same builder as the connection's own
  // surface.
  const surfaces::Surface surface = surfaces::build_surface(
      core::Profile::compact, {.readonly = options.readonly, .absent = options.absent});
  const surfaces::DisplayFn disp = surfaces::display_name(surface);
  std::string aliases =
      "Older docs and notes may name the member tools directly; on this connection they map as: " +
      surfaces::alias_lines(surface) + ".";
  // The names are those of the full profile, so the profile passed is "full" as well; disp is what
  // turns them into the forms this connection accepts.
  const std::string text = instructions::render(names, {.display = disp,
                                                        .profile = "full",
                                                        .extra = std::move(aliases),
                                                        .rewrites = instructions::COMPACT_REWRITES,
                                                        .readonly = options.readonly});
  // The standing text gets the same display function, so both halves spell a tool alike.
  return text + standing(disp);
}

Json tool_manifest(const ManifestOptions& options) {
  Json out = Json::array();
  for (const auto& t : surfaces::build_surface(
           options.profile, {.readonly = options.readonly, .absent = options.absent})) {
    // The ordered pairs become an object from op to member, for example {"get": "page_get"}. A
    // plain tool has no ops and gets an empty object, so the key is present in each entry.
    Json ops = Json::object();
    for (const auto& [op, tool] : t.ops) ops[op] = tool;
    out.push_back({{"name", t.name},
                   {"title", t.title},
                   {"description", t.description},
                   {"input_schema", t.input_schema},
                   {"annotations", t.annotations},
                   {"writes", t.writes},
                   {"members", t.members},
                   {"ops", std::move(ops)}});
  }
  return out;
}

}  // namespace tessel::server
