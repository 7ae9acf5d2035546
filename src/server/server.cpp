// Server assembly: one connection's instructions, surface state, tool slots and
// handlers, bound into an MCP server object.
#include "server/server.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/json.hpp"

namespace tessel::server {
namespace detail {

std::size_t slots_for(const Json& tool_concurrency) {
  // An unsigned value past the int64 range is still a (huge) whole number of slots.
  if (tool_concurrency.is_number_unsigned()) {
    // The lower bound keeps at least one slot: 0 gives 1, and 8 gives 8.
    return std::max<std::size_t>(1, tool_concurrency.get<std::uint64_t>());
  }
  // The comparison is made while the value is still signed. Casting -3 first would wrap to a huge
  // count; this way it gives 1.
  const std::int64_t t = core::to_int(tool_concurrency);
  return t > 1 ? static_cast<std::size_t>(t) : 1;
}

std::shared_ptr<Connection> connect(engine::TesselClient& client, const ServerOptions& options) {
  const core::Profile profile = core::parse_profile(options.profile);
  const bool lean = profile == core::Profile::lean;
  const bool compact = profile == core::Profile::compact;
  SurfaceState derived(profile, options.readonly, options.absent, lean, compact);
  const std::size_t slots = slots_for(options.tool_concurrency);
  // The aliases are copied out here, before derived is moved into the connection. The DocsState is
  // made once per connection, and its tool runs share it through c->run.
  runtime::RunOptions run{.readonly = options.readonly,
                          .strict = options.strict,
                          .profile = profile,
                          .absent = options.absent,
                          .aliases = derived.aliases,
                          .key = options.key,
                          .docs = std::make_shared<doctools::DocsState>(options.docs),
                          .sync = options.sync};
  auto c = std::make_shared<Connection>(client, std::move(run), std::move(derived), slots);
  // Filled only once the connection exists, because get_prompt reads it. Going through get_prompt
  // makes the stored text the same as a live answer, compact respelling included. On read-only and
  // lean connections the list is empty, so the refusal in get_prompt is not met here.
  for (const prompts::Prompt* p : c->derived.prompts) {
    c->fixed_prompts.emplace(
        p->name, mcp::RawResult{std::make_shared<const std::string>(
                     core::json_text(mcp::to_json(get_prompt(*c, p->name, std::nullopt))))});
  }
  return c;
}

}  // namespace detail

mcp::Server build_server(engine::TesselClient& client, const ServerOptions& options) {
  const std::string text = instructions_for({.readonly = options.readonly,
                                             .profile = options.profile,
                                             .absent = options.absent,
                                             .standing = options.standing});
  mcp::Server server(options.name, {.instructions = text, .version = TESSEL_VERSION});
  // Both handlers below capture this shared pointer, so the connection lives as long as the server
  // holds them.
  auto c = detail::connect(client, options);

  server.list_tools(detail::list_tools(*c));
  server.list_prompts(detail::list_prompts(*c));
  server.get_prompt(
      [c](const std::string& name, const std::optional<Json>& arguments) -> mcp::PromptAnswer {
        // An empty object is answered like missing arguments. A name that is not in the map falls
        // through to get_prompt, which refuses it.
        if (!arguments || arguments->empty()) {
          if (const auto it = c->fixed_prompts.find(name); it != c->fixed_prompts.end())
            return it->second;
        }
        return detail::get_prompt(*c, name, arguments);
      });
  // The handler only resolves the call; the slot count passed beside it limits the runs it hands
  // back.
  server.call_tool(
      [c](const std::string& name, const std::optional<Json>& arguments) {
        return detail::call_tool(*c, name, arguments);
      },
      c->slots);
  return server;
}

core::KeepOptions result_keeping(core::Profile profile) {
  if (profile != core::Profile::compact) return {};
  // What tag_op reads; respell_guidance changes kept texts as they are.
  return {.trees = {"next_call", "_notes"}};
}

}  // namespace tessel::server
