// tools/list, prompts/list and prompts/get, the connection's surface state and
// prompt selection.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "server_fixture.hpp"
#include "support/fake_client.hpp"
#include "tools/tools.hpp"

namespace tessel::server {
namespace {

using detail::connect;
using tessel::testing::FakeClient;

// These tests pin what a connection lists and serves as tools and prompts. Most connect a
// FakeClient with some ServerOptions, call list_tools, list_prompts or get_prompt on the
// connection, and compare the result with values built from its derived state or from the prompt
// table. The later groups skip the connection: they construct a SurfaceState directly or hand a
// built surface to prompts_for. No test sets a script on the client, and several connections may
// share one client. Names are compared as vectors, so order counts everywhere.
std::vector<std::string> names_of(const std::vector<const prompts::Prompt*>& offered) {
  std::vector<std::string> out;
  for (const auto* p : offered) out.push_back(p->name);
  return out;
}

// Kept in the order of the prompt table. Rows that lose a prompt list the rest in this same
// relative order, because the comparison is between vectors, not sets.
const std::vector<std::string> ALL_PROMPTS = {"tessel_memory_setup", "tessel_new_page",
                                              "tessel_dashboard", "tessel_save_skill",
                                              "tessel_meeting_notes"};

// ---- tools/list --------------------------------------------------------------

TEST(ListTools, DescribesEverySurfaceToolInOrder) {
  FakeClient client;
  for (const std::string profile : {"full", "lean", "compact"}) {
    SCOPED_TRACE(profile);
    auto c = connect(client, {.profile = profile});
    const auto listed = detail::list_tools(*c);
    const auto& surface = c->derived.surface;
    // This has to be an ASSERT: the loop below indexes listed by the surface's size, so a shorter
    // list would be read past its end.
    ASSERT_EQ(listed.size(), surface.size());
    for (std::size_t i = 0; i < surface.size(); ++i) {
      SCOPED_TRACE(surface[i].name);
      // The expected tool is built from the surface record itself, so this checks the mapping
      // field by field and not the wording of any tool. A changed description needs no change
      // here.
      const mcp::Tool expected{.name = surface[i].name,
                               .title = surface[i].title,
                               .description = surface[i].description,
                               .inputSchema = surface[i].input_schema,
                               .annotations = mcp::tool_annotations(surface[i].annotations)};
      EXPECT_EQ(listed[i], expected);
    }
  }
}

TEST(ListTools, FamilyToolCarriesItsFamilyTitle) {
  FakeClient client;
  auto c = connect(client, {.profile = "compact"});
  const auto listed = detail::list_tools(*c);
  const auto graph = std::find_if(listed.begin(), listed.end(),
                                  [](const mcp::Tool& t) { return t.name == "tessel_graph"; });
  // Stops the test before the iterator is dereferenced if the compact surface has no tool of this
  // name.
  ASSERT_NE(graph, listed.end());
  EXPECT_EQ(graph->title, "Graph neighbourhood");
  // The title is sent twice, on the tool and inside its optional annotations. The optional must be
  // known to hold a value before the next line reads through it.
  ASSERT_TRUE(graph->annotations.has_value());
  EXPECT_EQ(graph->annotations->title, "Graph neighbourhood");
}

TEST(ListTools, EmptyTitleIsSentAsNoneAndEmptySurfaceListsNothing) {
  FakeClient client;
  auto c = connect(client);
  // A reference into the connection, not a copy: the edits below reach the next list_tools call,
  // which must therefore read the surface as it is at that moment.
  auto& surface = c->derived.surface;
  surface.resize(1);
  surface[0].title = "";
  const auto listed = detail::list_tools(*c);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, std::nullopt);
  // The search covers the whole serialized tool, so an empty title inside the annotations would
  // fail it too. The needle has a space after the colon and relies on json_text writing its
  // separators that way.
  EXPECT_EQ(core::json_text(mcp::to_json(listed[0])).find("\"title\": \"\""), std::string::npos);
  surface.clear();
  EXPECT_TRUE(detail::list_tools(*c).empty());
}

// ---- prompts/list -------------------------------------------------------------

TEST(ListPrompts, ListsTheOfferedPromptsWithTheirArguments) {
  FakeClient client;
  auto c = connect(client);
  // The connection keeps prompts by pointer, so this record must outlive the list_prompts calls
  // below. Its render is null, which means listing has to work from the name, description and
  // arguments alone.
  const prompts::Prompt bare{
      .name = "tessel_bare", .description = "No arguments.", .render = nullptr, .arguments = {}};
  c->derived.prompts.push_back(&bare);
  std::vector<mcp::Prompt> expected;
  for (const auto& p : prompts::PROMPTS()) {
    mcp::Prompt listed{.name = p.name, .description = p.description};
    for (const auto& a : p.arguments) {
      listed.arguments.push_back(
          {.name = a.name, .description = a.description, .required = a.required});
    }
    expected.push_back(listed);
  }
  // Comes last because the record was pushed onto the end of the connection's prompts;
  // list_prompts must keep that order.
  expected.push_back({.name = "tessel_bare", .description = "No arguments.", .arguments = {}});
  EXPECT_EQ(detail::list_prompts(*c), expected);
  // tessel_new_page: topic is required, audience and notes are not.
  const auto listed = detail::list_prompts(*c);
  // Index 1 is tessel_new_page, the second name in ALL_PROMPTS. The size check guards the indexing
  // that follows.
  ASSERT_EQ(listed[1].arguments.size(), 3u);
  EXPECT_TRUE(listed[1].arguments[0].required);
  EXPECT_FALSE(listed[1].arguments[1].required);
}

TEST(ListPrompts, ReadOnlyAndLeanListNone) {
  FakeClient client;
  // Each connection sets just one option and leaves the other at its default, so read-only and
  // lean are each shown to be enough on their own.
  EXPECT_TRUE(detail::list_prompts(*connect(client, {.readonly = true})).empty());
  EXPECT_TRUE(detail::list_prompts(*connect(client, {.profile = "lean"})).empty());
}

// ---- prompts/get --------------------------------------------------------------

TEST(GetPrompt, RefusesWithTheSameMessage) {
  // A prompt that is in the table but not offered on this connection is refused in the same words
  // as one that does not exist. The name is put in single quotes unless it contains one, in which
  // case double quotes are used: bogus gives 'bogus', it's gives "it's".
  struct Case {
    std::string_view name;
    ServerOptions options;
    std::string prompt;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"read-only refuses a prompt of the table",
       {.readonly = true},
       "tessel_dashboard",
       "unknown prompt 'tessel_dashboard'"},
      {"lean refuses a prompt of the table",
       {.profile = "lean"},
       "tessel_memory_setup",
       "unknown prompt 'tessel_memory_setup'"},
      {"a prompt this surface does not offer",
       {.absent = {"tessel_page_create"}},
       "tessel_new_page",
       "unknown prompt 'tessel_new_page'"},
      {"no prompt at all", {}, "bogus", "unknown prompt 'bogus'"},
      {"a name with a single quote", {}, "it's", "unknown prompt \"it's\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeClient client;
    auto c = connect(client, k.options);
    try {
      // Reaching the next line means that nothing was thrown. An exception of another type is not
      // caught here, so it ends the test as a failure and the remaining rows do not run.
      detail::get_prompt(*c, k.prompt, Json{{"topic", "Q3"}});
      ADD_FAILURE() << "no refusal";
    } catch (const mcp::InvalidParams& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
}

TEST(GetPrompt, RendersOneUserMessage) {
  FakeClient client;
  auto full = connect(client);
  auto compact = connect(client, {.profile = "compact"});
  const Json args = {{"topic", "Q3"}, {"notes", "raw"}};
  // Rendered straight from the table, without a connection, so it still has the plain tool names.
  // Both expectations below start from this text.
  const std::string text = prompts::render_prompt("tessel_new_page", args);

  const mcp::GetPromptResult expected_full{
      .description = "Tessel: tessel_new_page",
      .messages = {{.role = "user", .content = {.type = "text", .text = text}}}};
  EXPECT_EQ(detail::get_prompt(*full, "tessel_new_page", args), expected_full);

  // On compact, the tool a prompt names must be one the client can call, so tessel_page_create
  // becomes tessel_page_edit(op='create') at each place it occurs. Only that name is replaced
  // here, so the expectation holds as long as this rendering names no other member that compact
  // folds away.
  const mcp::GetPromptResult expected_compact{
      .description = "Tessel: tessel_new_page",
      .messages = {{.role = "user",
                    .content = {.type = "text",
                                .text = core::replace_all(text, "tessel_page_create",
                                                          "tessel_page_edit(op='create')")}}}};
  EXPECT_EQ(detail::get_prompt(*compact, "tessel_new_page", args), expected_compact);
}

TEST(GetPrompt, NoneAndEmptyArgumentsRenderWithAnEmptyMapping) {
  FakeClient client;
  auto c = connect(client);
  const std::string text = prompts::render_prompt("tessel_dashboard", Json::object());
  // The first value is an optional that holds nothing, the second holds an empty object. Both must
  // give the text rendered from an empty object.
  for (const std::optional<Json>& args : {std::optional<Json>(), std::optional(Json::object())}) {
    const auto result = detail::get_prompt(*c, "tessel_dashboard", args);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].content.text, text);
  }
}

// ---- surface state -------------------------------------------------------------

TEST(SurfaceState, DerivesOncePerProfile) {
  struct Case {
    std::string_view name;
    std::string profile;
    bool readonly;
    NameSet absent;
    std::string aliases;
    std::string shown_page_get;  // disp("tessel_page_get")
    std::vector<std::string> prompts;
  };
  // Aliases are expected only where compact has folded members. The last row removes all of those
  // members, so compact then behaves like the others: no alias text, and tessel_page_get is shown
  // under its own name. The prompts go too, since the tools they need are gone.
  const std::vector<Case> cases = {
      {"full", "full", false, {}, "", "tessel_page_get", ALL_PROMPTS},
      {"lean", "lean", false, {}, "", "tessel_page_get", {}},
      {"full read-only", "full", true, {}, "", "tessel_page_get", {}},
      {"compact",
       "compact",
       false,
       {},
       std::string(testing::COMPACT_ALIASES),
       "tessel_page_read(op='get')",
       ALL_PROMPTS},
      {"compact without family tools",
       "compact",
       false,
       testing::all_members(),
       "",
       "tessel_page_get",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const core::Profile profile = core::parse_profile(k.profile);
    // The two trailing flags are passed separately from the profile and must agree with it: lean
    // gives true, false; compact gives false, true; full gives false for both.
    const detail::SurfaceState s(profile, k.readonly, k.absent, profile == core::Profile::lean,
                                 profile == core::Profile::compact);
    EXPECT_EQ(s.profile, profile);
    EXPECT_EQ(s.readonly, k.readonly);
    EXPECT_EQ(s.absent, k.absent);
    EXPECT_EQ(s.surface,
              surfaces::build_surface(k.profile, {.readonly = k.readonly, .absent = k.absent}));
    EXPECT_EQ(s.aliases, k.aliases);
    EXPECT_EQ(s.disp("tessel_page_get"), k.shown_page_get);
    EXPECT_EQ(names_of(s.prompts), k.prompts);
  }
}

TEST(SurfaceState, UnknownProfileFailsTheConnection) {
  FakeClient client;
  try {
    // The profile is checked while connecting, before any list is asked for, and its case matters.
    connect(client, {.profile = "Compact"});
    ADD_FAILURE() << "no error";
  } catch (const LookupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown tool profile 'Compact'; known: ['full', 'lean', 'compact']");
  }
}

// ---- prompt selection ----------------------------------------------------------

TEST(PromptsFor, OffersThePromptsWhoseToolsAreOnTheSurface) {
  struct Case {
    std::string_view name;
    std::string profile;
    NameSet absent;
    std::vector<std::string> offered;
  };
  // A prompt is offered only if the tools it needs are all there. Removing tessel_doc_save drops
  // both memory setup and save skill, while removing tessel_doc_get drops save skill alone. On
  // compact a member counts through the ops of its family tool, so taking out tessel_doc_get has
  // the same effect there as on full.
  const std::vector<Case> cases = {
      {"every tool", "full", {}, ALL_PROMPTS},
      {"opt-in tools need not be there",
       "full",
       {"tessel_docs_export", "tessel_page_export", "tessel_page_import", "tessel_ingest_file"},
       ALL_PROMPTS},
      {"memory setup needs docs refresh",
       "full",
       {"tessel_docs_refresh"},
       {"tessel_new_page", "tessel_dashboard", "tessel_save_skill", "tessel_meeting_notes"}},
      {"doc save is named by memory setup and save skill",
       "full",
       {"tessel_doc_save"},
       {"tessel_new_page", "tessel_dashboard", "tessel_meeting_notes"}},
      {"learn is named by memory setup and save skill",
       "full",
       {"tessel_learn"},
       {"tessel_new_page", "tessel_dashboard", "tessel_meeting_notes"}},
      {"doc get is named by save skill",
       "full",
       {"tessel_doc_get"},
       {"tessel_memory_setup", "tessel_new_page", "tessel_dashboard", "tessel_meeting_notes"}},
      {"new page only names search in its text without notes",
       "full",
       {"tessel_search", "tessel_enumerate"},
       {"tessel_memory_setup", "tessel_new_page", "tessel_save_skill", "tessel_meeting_notes"}},
      {"no page create",
       "full",
       {"tessel_page_create"},
       {"tessel_memory_setup", "tessel_save_skill"}},
      {"compact members count through their family", "compact", {}, ALL_PROMPTS},
      {"compact member not visible is not satisfied",
       "compact",
       {"tessel_doc_get"},
       {"tessel_memory_setup", "tessel_new_page", "tessel_dashboard", "tessel_meeting_notes"}},
      {"compact without page create",
       "compact",
       {"tessel_page_create"},
       {"tessel_memory_setup", "tessel_save_skill"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto surface = surfaces::build_surface(k.profile, {.absent = k.absent});
    EXPECT_EQ(names_of(prompts_for(surface)), k.offered);
  }
}

TEST(PromptsFor, ReadOnlyLeanAndEmptySurfacesOfferNothing) {
  const auto surface = surfaces::build_surface("full");
  // The surface has every tool the prompts need, so an empty result here can come only from the
  // flag.
  EXPECT_TRUE(prompts_for(surface, {.readonly = true}).empty());
  EXPECT_TRUE(prompts_for(surface, {.lean = true}).empty());
  EXPECT_TRUE(prompts_for({}).empty());
  // The offered records are the table's own.
  EXPECT_EQ(prompts_for(surface).front(), &prompts::PROMPTS().front());
}

TEST(PromptsFor, OneFamilyToolSatisfiesItsMembers) {
  surfaces::Surface surface;
  // Keeps a single family tool of the compact surface, so the prompts found below can owe their
  // tools only to its ops.
  for (const auto& t : surfaces::build_surface("compact")) {
    if (t.name == "tessel_page_edit") surface.push_back(t);
  }
  ASSERT_EQ(surface.size(), 1u);
  // tessel_dashboard is missing because it needs more than page creation: the table above shows it
  // dropped when tessel_search and tessel_enumerate are absent.
  EXPECT_EQ(names_of(prompts_for(surface)),
            (std::vector<std::string>{"tessel_new_page", "tessel_meeting_notes"}));
}

}  // namespace
}  // namespace tessel::server
