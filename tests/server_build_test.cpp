// Server assembly, the instructions text of a connection and the tool manifest.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "instructions/instructions.hpp"
#include "mcp_harness.hpp"
#include "refresh/refresh.hpp"
#include "server_fixture.hpp"
#include "support/fake_client.hpp"
#include "tools/tools.hpp"

namespace tessel::server {
namespace {

using detail::connect;
using tessel::testing::FakeClient;
using testing::success_text;

// The start of the alias paragraph in compact instructions. The tests append the alias list and a
// full stop to it, so the trailing space matters. The read-only test also searches for this exact
// text to find where the paragraph begins.
const std::string ALIAS_SENTENCE =
    "Older docs and notes may name the member tools directly; on this connection they map as: ";
// The heading line is joined to the body taken from the refresh module, so a change to that body
// reaches the expected texts without an edit here.
const std::string POSTURE = "TESSEL-FIRST (Tessel's default operating posture):\n" +
                            std::string(refresh::TESSEL_FIRST_BODY);
// The text expected for a StandingDocs whose error is "timeout": the word in brackets is that
// error, so each test that compares with this constant must use the same one.
const std::string SCAN_FAILED =
    "Standing instructions could not be read at startup (timeout) \u2014 call tessel_docs_refresh "
    "to load the user's approved instructions.";

// Gives the names in the order visible_tools returns them. The manifest tests compare by position,
// so the result must not be sorted or stripped of repeats.
std::vector<std::string> visible_names(const tools::VisibleOptions& options) {
  std::vector<std::string> out;
  for (const auto* t : tools::visible_tools(options)) out.push_back(t->name);
  return out;
}

// ---- build_server ---------------------------------------------------------------

TEST(BuildServer, DefaultsGiveAFullServerNamedTessel) {
  FakeClient client;
  const mcp::Server server = build_server(client);
  EXPECT_EQ(server.name(), "tessel");
  EXPECT_EQ(server.options().instructions, instructions_for());
  const auto& h = server.handlers();
  EXPECT_TRUE(h.list_tools && h.list_prompts && h.get_prompt && h.call_tool);

  // The server exposes only its name, options and handlers, so the connection state is built
  // directly here to check the flags and run options.
  auto c = connect(client, {});
  EXPECT_FALSE(c->lean);
  EXPECT_FALSE(c->compact);
  EXPECT_FALSE(c->readonly);
  EXPECT_EQ(c->slots, static_cast<std::size_t>(runtime::DEFAULT_TOOL_CONCURRENCY));
  EXPECT_EQ(h.call_slots, c->slots);
  // Comparing addresses shows that the connection refers to the caller's client and holds no copy,
  // so the client has to outlive it.
  EXPECT_EQ(&c->client, &client);
  const runtime::RunOptions run = c->run;
  EXPECT_FALSE(run.readonly);
  EXPECT_FALSE(run.strict);
  EXPECT_EQ(run.profile, core::Profile::full);
  EXPECT_TRUE(run.absent.empty());
  EXPECT_EQ(run.aliases, "");
  // No key given is nullopt, which differs from an empty object: the next test passes an empty
  // object and expects it to reach the client.
  EXPECT_EQ(run.key, std::nullopt);
}

TEST(BuildServer, HandlersServeTheConnection) {
  FakeClient client;
  // The scripted client answers with "ok" alone, so the "op" in the result checked below is added
  // on the server's side of the call.
  client.script().call_tool = [](const std::string&, const Json&, const Json&) -> Json {
    return {{"ok", true}};
  };
  const mcp::Server server = build_server(
      client, {.name = "work", .readonly = true, .profile = "compact", .key = Json::object()});
  EXPECT_EQ(server.name(), "work");
  EXPECT_EQ(server.options().instructions,
            instructions_for({.readonly = true, .profile = "compact"}));
  const auto& h = server.handlers();
  // The list_tools handler holds finished JSON text, which is why it is dereferenced and parsed
  // instead of called. The count must match a surface built with the same profile and read-only
  // flag.
  EXPECT_EQ(core::parse_json(*h.list_tools)["tools"].size(),
            surfaces::build_surface("compact", {.readonly = true}).size());
  EXPECT_EQ(*h.list_prompts, R"({"prompts": []})");
  // With this configuration the prompt list is empty, and asking for a prompt by name throws
  // InvalidParams instead of giving an empty answer.
  EXPECT_THROW(h.get_prompt("tessel_dashboard", std::nullopt), mcp::InvalidParams);
  EXPECT_EQ(success_text(testing::settle(h.call_tool("tessel_page_read", Json{{"op", "list"}}))),
            R"j({"ok": true, "op": "list"})j");
  // This has to be an ASSERT, because the next lines index the first call and would read past the
  // end if none was recorded.
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_EQ(client.calls()[0].args["context"]["readonly"], true);
  EXPECT_EQ(client.calls()[0].args["context"]["key"], Json::object());
}

TEST(BuildServer, SlotsAreAtLeastOne) {
  struct Case {
    std::string_view name;
    Json value;
    std::size_t slots;
  };
  // Numbers are cut towards zero and then raised to at least one: 2.9 gives 2, 1.9 gives 1, and 0
  // and -3 both give 1. Text is parsed, so "4" gives 4. The last row is one more than the largest
  // int64, so a detour through a signed integer would not keep the value.
  const std::vector<Case> cases = {
      {"zero", 0, 1},
      {"negative", -3, 1},
      {"one", 1, 1},
      {"fraction below two", 1.9, 1},
      {"fraction truncated", 2.9, 2},
      {"eight", 8, 8},
      {"text of a digit", "4", 4},
      {"flag", true, 1},
      {"unsigned past int64", Json(std::uint64_t{1} << 63), std::size_t{1} << 63},
  };
  FakeClient client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(detail::slots_for(k.value), k.slots);
  }
  // The same conversion seen through build_server, to show that the option's value ends up as the
  // handlers' slot count.
  EXPECT_EQ(build_server(client, {.tool_concurrency = 8}).handlers().call_slots, 8u);
  EXPECT_EQ(build_server(client, {.tool_concurrency = "4"}).handlers().call_slots, 4u);
  EXPECT_EQ(build_server(client, {.tool_concurrency = 1.9}).handlers().call_slots, 1u);
}

TEST(BuildServer, BadToolConcurrencyFailsAfterTheSurfaceState) {
  struct Case {
    std::string_view name;
    ServerOptions options;
    std::string type;
    std::string message;
  };
  // The last row has both a bad profile and a bad slot count and expects the profile's error,
  // which fixes the order: the profile is resolved before the concurrency value is converted.
  const std::vector<Case> cases = {
      {"letters", {.tool_concurrency = "abc"}, "ValueError", "invalid integer: 'abc'"},
      {"fraction as text", {.tool_concurrency = "1.5"}, "ValueError", "invalid integer: '1.5'"},
      {"null", {.tool_concurrency = nullptr}, "TypeError", "expected a number or a text, got null"},
      {"unknown profile is refused first",
       {.tool_concurrency = "abc", .profile = "Compact"},
       "LookupError",
       "unknown tool profile 'Compact'; known: ['full', 'lean', 'compact']"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeClient client;
    try {
      build_server(client, k.options);
      // Reached only when build_server returned normally; without it, a row that threw nothing
      // would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The catch takes the common base class, so one table can cover three error types, and the
      // type is told apart by its name here.
      EXPECT_EQ(e.type_name(), k.type);
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST(BuildServer, ProfileSetsLeanOrCompact) {
  struct Case {
    std::string_view name;
    std::string profile;
    bool lean;
    bool compact;
  };
  const std::vector<Case> cases = {
      {"full", "full", false, false},
      {"lean", "lean", true, false},
      {"compact", "compact", false, true},
  };
  FakeClient client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect(client, {.profile = k.profile});
    EXPECT_EQ(c->lean, k.lean);
    EXPECT_EQ(c->compact, k.compact);
    EXPECT_EQ(core::profile_name(c->run.profile), k.profile);
    // Only the compact profile carries aliases in its run options; full and lean must leave the
    // text empty.
    EXPECT_EQ(c->run.aliases, k.compact ? std::string(testing::COMPACT_ALIASES) : "");
  }
}

TEST(BuildServer, TwoServersOfOneClientHaveTheirOwnSlots) {
  FakeClient client;
  // Two promises steer the slow call: "blocked" tells the test that the call has reached the
  // client, and "release" lets it finish.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  client.script().call_tool = [&](const std::string&, const Json& args, const Json&) -> Json {
    if (args["query"] == "slow") {
      // A promise can be set only once, so the test may send just one "slow" query; a second would
      // throw here.
      blocked.set_value();
      released.wait();
    }
    return {{"q", args["query"]}};
  };
  // One slot per server is what makes the test tell: if the slots were shared through the client,
  // the quick call would have to wait for the slow one.
  const mcp::Server one = build_server(client, {.tool_concurrency = 1});
  const mcp::Server two = build_server(client, {.tool_concurrency = 1});
  mcp::testing::Recorder first, second;
  // The sessions are declared after the recorders, the promises and the client, so they are
  // destroyed first, while the things their calls use still exist.
  mcp::testing::Served serving_one(one, first.writer());
  mcp::testing::Served serving_two(two, second.writer());
  serving_one.session.handle_line(mcp::testing::call(1, "tessel_search", {{"query", "slow"}}));
  // Without this wait the quick call could finish before the slow one had taken its slot, and the
  // test would prove nothing.
  blocked.get_future().wait();
  // The first server's only slot is taken; the second still runs at once.
  serving_two.session.handle_line(mcp::testing::call(1, "tessel_search", {{"query", "quick"}}));
  // An EXPECT, not an ASSERT: a failure here must still go on to release the slow call below,
  // which would otherwise stay blocked.
  EXPECT_TRUE(second.wait_lines(1));
  // Both requests use id 1. That is no clash, since each session writes to its own recorder.
  EXPECT_EQ(second.lines(),
            std::vector<std::string>{mcp::testing::text_result_line(1, R"j({"q": "quick"})j")});
  release.set_value();
  ASSERT_TRUE(first.wait_lines(1));
  EXPECT_EQ(first.lines(),
            std::vector<std::string>{mcp::testing::text_result_line(1, R"j({"q": "slow"})j")});
  EXPECT_EQ(client.calls().size(), 2u);
}

// ---- instructions_for -----------------------------------------------------------

TEST(InstructionsFor, FullAndLean) {
  const std::string full = instructions::render(visible_names({}));
  const refresh::StandingDocs failed = {.error = "timeout"};
  struct Case {
    std::string_view name;
    InstructionsOptions options;
    std::string text;
  };
  // Two conditions decide what follows the rendered body. The failed-scan sentence needs
  // tessel_docs_refresh to be visible, and the posture block needs tessel_remember as well.
  // Read-only hides only the second of these, so it keeps the sentence and loses the posture; lean
  // shows no docs refresh and gets its fixed text alone.
  const std::vector<Case> cases = {
      {"full, no standing pair", {}, full},
      {"standing pair but docs refresh absent",
       {.absent = {"tessel_docs_refresh"}, .standing = failed},
       instructions::render(visible_names({.absent = {"tessel_docs_refresh"}}))},
      {"standing pair, docs refresh and remember visible",
       {.standing = failed},
       full + "\n\n" + POSTURE + "\n\n" + SCAN_FAILED},
      {"remember absent: no posture block",
       {.absent = {"tessel_remember"}, .standing = failed},
       instructions::render(visible_names({.absent = {"tessel_remember"}})) + "\n\n" + SCAN_FAILED},
      {"read-only hides remember",
       {.readonly = true, .standing = failed},
       instructions::render(visible_names({.readonly = true}), {.readonly = true}) + "\n\n" +
           SCAN_FAILED},
      {"lean shows no docs refresh",
       {.profile = "lean", .standing = failed},
       std::string(prompts::SERVER_INSTRUCTIONS_LEAN)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(instructions_for(k.options), k.text);
  }
}

// Ties the predicate to the text: adding a failed scan must change the instructions exactly when
// shows_standing_docs says so. If one rule changes without the other, a row fails.
TEST(InstructionsFor, StandingDocsAreShownExactlyWhereTheirBlockIsAppended) {
  const refresh::StandingDocs failed = {.error = "timeout"};
  struct Case {
    std::string_view name;
    InstructionsOptions options;
    bool shown;
  };
  // For compact the answer depends on the full profile's tools, not on the names its own surface
  // shows, where docs refresh is an op of tessel_docs_read. Marking the member absent still turns
  // the block off.
  const std::vector<Case> cases = {
      {"full", {}, true},
      {"read-only keeps docs refresh", {.readonly = true}, true},
      {"docs refresh absent", {.absent = {"tessel_docs_refresh"}}, false},
      {"lean", {.profile = "lean"}, false},
      {"compact, among the full profile's tools", {.profile = "compact"}, true},
      {"compact, docs refresh absent",
       {.profile = "compact", .absent = {"tessel_docs_refresh"}},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(shows_standing_docs(k.options), k.shown);
    InstructionsOptions with = k.options;
    with.standing = failed;
    EXPECT_EQ(instructions_for(with) != instructions_for(k.options), k.shown);
  }
}

TEST(InstructionsFor, ReadOnlySendsTheAgentToNoHiddenTool) {
  const refresh::StandingDocs failed = {.error = "timeout"};
  for (const char* profile : {"full", "lean", "compact"}) {
    SCOPED_TRACE(profile);
    std::string text = instructions_for({.readonly = true, .profile = profile, .standing = failed});
    // The compact alias paragraph maps the member names; it sends the agent nowhere.
    if (const auto at = text.find(ALIAS_SENTENCE); at != std::string::npos) {
      // Cuts from the alias sentence to the next blank line, leaving the blocks after it to be
      // checked. Were the paragraph last, find would give npos and erase would simply cut to the
      // end of the text.
      text.erase(at, text.find("\n\n", at) - at);
    }
    // The allowed names come from the surface of the same profile, so for compact a bare member
    // name left in the text counts as a failure.
    const NameSet shown =
        surfaces::surface_names(surfaces::build_surface(profile, {.readonly = true}));
    for (const std::string& name : instructions::mentions(text)) {
      EXPECT_TRUE(shown.contains(name)) << name;
    }
    EXPECT_EQ(text.find("`setup`"), std::string::npos);
  }
}

TEST(InstructionsFor, CompactNamesToolsAsShownAndMapsTheMembers) {
  const refresh::StandingDocs failed = {.error = "timeout"};
  const auto surface = surfaces::build_surface("compact");
  // The body is rendered from the full profile's tools, under "full", while the display function
  // turns each name into the form the compact surface shows. The aliases go in as the extra
  // paragraph.
  const std::string body = instructions::render(
      visible_names({}), {.display = surfaces::display_name(surface),
                          .profile = "full",
                          .extra = ALIAS_SENTENCE + std::string(testing::COMPACT_ALIASES) + ".",
                          .rewrites = instructions::COMPACT_REWRITES});
  EXPECT_EQ(instructions_for({.profile = "compact"}), body);
  EXPECT_NE(body.find("read it with tessel_docs_read(op='get')('agent-memory-guide')"),
            std::string::npos);
  // The standing block is rewritten too: the sentence must say "call
  // tessel_docs_read(op='refresh')" in place of the member name. The posture text is expected
  // unchanged.
  EXPECT_EQ(
      instructions_for({.profile = "compact", .standing = failed}),
      body + "\n\n" + POSTURE + "\n\n" +
          core::replace_all(SCAN_FAILED, "tessel_docs_refresh", "tessel_docs_read(op='refresh')"));
  // Guards against a display step that does nothing, in which case compact could match its
  // expected body and still read like full.
  EXPECT_NE(body, instructions_for({}));
}

TEST(InstructionsFor, CompactWithoutFamilyToolsStillEndsWithTheAliasSentence) {
  // With every member absent there is nothing to map, so the alias list is empty and the paragraph
  // ends in "map as: .". The test fixes that the sentence stays even then.
  const NameSet absent = testing::all_members();
  const std::string text = instructions_for({.profile = "compact", .absent = absent});
  EXPECT_EQ(text, instructions::render(visible_names({.absent = absent}),
                                       {.display = surfaces::display_name(
                                            surfaces::build_surface("compact", {.absent = absent})),
                                        .profile = "full",
                                        .extra = ALIAS_SENTENCE + ".",
                                        .rewrites = instructions::COMPACT_REWRITES}));
  // Checked apart from render, since the comparison above uses render on its expected side and
  // would not notice if both sides dropped the paragraph.
  EXPECT_TRUE(core::ends_with(text, "\n\n" + ALIAS_SENTENCE + "."));
}

// ---- tool_manifest --------------------------------------------------------------

TEST(ToolManifest, FullAndLeanListPlainTools) {
  for (const std::string profile : {"full", "lean"}) {
    SCOPED_TRACE(profile);
    const Json manifest = tool_manifest({.profile = profile});
    // The manifest takes the profile as text, while the visible-tools options take the parsed
    // value, hence the conversion.
    const auto names = visible_names({.profile = core::parse_profile(profile)});
    ASSERT_EQ(manifest.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const tools::Tool& t = *tools::BY_NAME().at(names[i]);
      // A plain tool is described as a family of one: its only member is itself and it has no ops,
      // so a reader of the manifest finds the same keys in each profile.
      const Json expected = {{"name", t.name},
                             {"title", t.title},
                             {"description", t.description},
                             {"input_schema", t.input_schema},
                             {"annotations", t.annotations},
                             {"writes", t.writes},
                             {"members", Json::array({t.name})},
                             {"ops", Json::object()}};
      EXPECT_EQ(core::json_text(manifest[i]), core::json_text(expected));
    }
  }
}

TEST(ToolManifest, CompactCarriesFamiliesAsTheSurfaceBuiltThem) {
  const Json manifest = tool_manifest({.profile = "compact"});
  const auto surface = surfaces::build_surface("compact");
  ASSERT_EQ(manifest.size(), surface.size());
  // Entries are compared by position, so the manifest must also keep the surface's order.
  for (std::size_t i = 0; i < surface.size(); ++i) {
    SCOPED_TRACE(surface[i].name);
    EXPECT_EQ(manifest[i]["description"], surface[i].description);
    EXPECT_EQ(manifest[i]["input_schema"], surface[i].input_schema);
  }
  const auto graph = std::find_if(manifest.begin(), manifest.end(),
                                  [](const Json& e) { return e["name"] == "tessel_graph"; });
  ASSERT_NE(graph, manifest.end());
  EXPECT_EQ((*graph)["title"], "Graph neighbourhood");
  EXPECT_EQ(core::json_text((*graph)["members"]),
            R"j(["tessel_neighborhood", "tessel_subgraph", "tessel_backlinks"])j");
  // The expected ops are not in alphabetical order, so comparing text also pins the order of the
  // ops, which a comparison of unordered objects would miss.
  EXPECT_EQ(
      core::json_text((*graph)["ops"]),
      R"j({"neighborhood": "tessel_neighborhood", "subgraph": "tessel_subgraph", "backlinks": "tessel_backlinks"})j");
  EXPECT_EQ((*graph)["writes"], false);
}

TEST(ToolManifest, ReadOnlyAndRepeatedCalls) {
  const Json manifest = tool_manifest({.readonly = true});
  std::vector<std::string> names;
  for (const auto& e : manifest) names.push_back(e["name"]);
  EXPECT_EQ(names, visible_names({.readonly = true}));
  // A second call with the same options must give an equal manifest, so building one may not leave
  // state behind that changes the next.
  EXPECT_EQ(tool_manifest({.readonly = true}), manifest);
}

TEST(ToolManifest, UnknownProfileFails) {
  try {
    // Profile names are matched with regard to case, so "Full" is refused although "full" is
    // known.
    tool_manifest({.profile = "Full"});
    ADD_FAILURE() << "no error";
  } catch (const LookupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown tool profile 'Full'; known: ['full', 'lean', 'compact']");
  }
}

}  // namespace
}  // namespace tessel::server
