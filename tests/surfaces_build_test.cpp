// Surfaces by profile, display names, alias lines and surface names.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces_fixture.hpp"

namespace tessel::surfaces {
namespace {

using testing::FixtureRegistry;

// These tests check how a surface is built from a registry for each profile, and what is then
// derived from it: display names, alias lines and the set of names. The BuildTest cases run
// detail::build_surface over a fixture registry, which records each query for visible tools in
// fixture.calls; the table tests clear that record before each row. The remaining tests call the
// public build_surface with a profile name, or use a small surface made by hand.
std::vector<std::string> names_of(const Surface& surface) {
  std::vector<std::string> out;
  for (const auto& st : surface) out.push_back(st.name);
  return out;
}

// reg is initialised from fixture, and members are initialised in the order they are declared, so
// fixture has to stay first. GoogleTest constructs a new pair for each test.
class BuildTest : public ::testing::Test {
 protected:
  FixtureRegistry fixture;
  detail::Registry reg = fixture.view();
};

TEST_F(BuildTest, FullAndLeanOfferEveryVisibleToolAsItself) {
  struct Case {
    std::string_view name;
    core::Profile profile;
    bool readonly;
    NameSet absent;
    // The profile the registry must be asked for. It equals the requested one in each row here;
    // compact, tested separately, asks for full.
    core::Profile visible_profile;
    std::vector<std::string> tools;
  };
  // In the last row, read-only takes tessel_remember, tessel_page_create and tessel_page_write
  // from the ten tools, and absent takes two more, which leaves five. Naming tessel_doc_get twice
  // must make no difference.
  const Case cases[] = {
      {"full",
       core::Profile::full,
       false,
       {},
       core::Profile::full,
       {"tessel_search", "tessel_neighborhood", "tessel_subgraph", "tessel_page_list",
        "tessel_page_get", "tessel_remember", "tessel_page_create", "tessel_page_write",
        "tessel_doc_list", "tessel_doc_get"}},
      {"lean",
       core::Profile::lean,
       false,
       {},
       core::Profile::lean,
       {"tessel_search", "tessel_page_get"}},
      {"full, read-only, absent",
       core::Profile::full,
       true,
       {"tessel_doc_get", "tessel_doc_get", "tessel_subgraph"},
       core::Profile::full,
       {"tessel_search", "tessel_neighborhood", "tessel_page_list", "tessel_page_get",
        "tessel_doc_list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.calls.clear();
    const Surface surface =
        detail::build_surface(reg, c.profile, {.readonly = c.readonly, .absent = c.absent});
    // One build makes exactly one query. The ASSERT also protects the calls[0] reads below.
    ASSERT_EQ(fixture.calls.size(), 1u);
    EXPECT_EQ(fixture.calls[0].profile, c.visible_profile);
    EXPECT_EQ(fixture.calls[0].readonly, c.readonly);
    EXPECT_EQ(fixture.calls[0].absent, c.absent);
    ASSERT_EQ(names_of(surface), c.tools);
    // Outside compact an entry is the plain conversion of its registry tool, with no respelling;
    // the flag is false here and true for compact.
    for (const auto& st : surface) EXPECT_EQ(st, detail::single(fixture.tool(st.name), false));
  }
}

TEST_F(BuildTest, CompactFoldsFamiliesAtTheirFirstMember) {
  struct Case {
    std::string_view name;
    bool readonly;
    NameSet absent;
    std::vector<std::string> tools;
    bool grammar;  // tessel_page_read offers op='grammar'
  };
  // A family tool takes the place of its first visible member, and later members add no entry. In
  // the first row tessel_neighborhood and tessel_subgraph become tessel_graph in second place, and
  // the ten tools end up as seven entries. A family with one visible member is still folded, and
  // one with none disappears.
  const Case cases[] = {
      {"everything visible: grammar, authoring tools visible",
       false,
       {},
       {"tessel_search", "tessel_graph", "tessel_page_read", "tessel_remember", "tessel_page_edit",
        "tessel_page_write", "tessel_docs_read"},
       true},
      {"read-only hides every authoring tool",
       true,
       {},
       {"tessel_search", "tessel_graph", "tessel_page_read", "tessel_docs_read"},
       false},
      {"tessel_page_write alone counts as authoring; a one-member family",
       false,
       {"tessel_page_create", "tessel_page_list"},
       {"tessel_search", "tessel_graph", "tessel_page_read", "tessel_remember", "tessel_page_write",
        "tessel_docs_read"},
       true},
      {"no page-reading member: no family offers grammar",
       false,
       {"tessel_page_list", "tessel_page_get", "tessel_neighborhood", "tessel_subgraph"},
       {"tessel_search", "tessel_remember", "tessel_page_edit", "tessel_page_write",
        "tessel_docs_read"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.calls.clear();
    const Surface surface = detail::build_surface(reg, core::Profile::compact,
                                                  {.readonly = c.readonly, .absent = c.absent});
    ASSERT_EQ(fixture.calls.size(), 1u);
    // Compact has no visible list of its own: it takes the one for full and folds it.
    EXPECT_EQ(fixture.calls[0].profile, core::Profile::full);
    EXPECT_EQ(names_of(surface), c.tools);
    for (const auto& st : surface) {
      if (st.name != "tessel_page_read") continue;
      const Json& enumeration = st.input_schema["properties"]["op"]["enum"];
      // When offered, grammar comes last in the enum and has no entry in ops. With both page
      // readers visible that makes three enum values for two ops; under read-only it is two and
      // two.
      EXPECT_EQ(enumeration.back() == "grammar", c.grammar);
      EXPECT_EQ(enumeration.size(), st.ops.size() + (c.grammar ? 1 : 0));  // never an op
    }
  }
}

TEST_F(BuildTest, CompactToolsAreRespelledWithTheSurfaceNames) {
  const Surface surface = detail::build_surface(reg, core::Profile::compact, {});
  const DisplayFn disp = display_name(surface);
  // The plain search tool names a member in its description: it shows the family call.
  EXPECT_EQ(surface[0].description,
            "Search the graph, then read a hit with tessel_page_read(op='get').");
  SurfaceTool search = detail::single(fixture.tool("tessel_search"), true);
  // The description was checked above, so it is copied over to let the next line compare all the
  // other fields with the plain conversion.
  search.description = surface[0].description;
  EXPECT_EQ(surface[0], search);
  // Family tools are built from the registry's texts, then respelled.
  const SurfaceTool page_read =
      detail::family(reg, "page_read",
                     {&fixture.tool("tessel_page_list"), &fixture.tool("tessel_page_get")}, true);
  EXPECT_EQ(surface[2], detail::respell(page_read, disp));
  // Shows that respelling really altered the text; the comparison above would also hold if respell
  // returned its input unchanged.
  EXPECT_NE(surface[2].description, page_read.description);
}

TEST_F(BuildTest, NeverChangesTheRegistry) {
  // A copy taken before any build, compared by value after each one. The profiles share one
  // registry, so a change made by any of them shows up.
  const std::vector<tools::Tool> before = fixture.tools();
  for (const core::Profile profile :
       {core::Profile::full, core::Profile::lean, core::Profile::compact}) {
    SCOPED_TRACE(core::profile_name(profile));
    detail::build_surface(reg, profile, {});
    EXPECT_EQ(fixture.tools(), before);
  }
}

TEST_F(BuildTest, EmptyVisibleListGivesAnEmptySurface) {
  NameSet all;
  for (const auto& t : fixture.tools()) all.insert(t.name);
  for (const core::Profile profile :
       {core::Profile::full, core::Profile::lean, core::Profile::compact}) {
    SCOPED_TRACE(core::profile_name(profile));
    // With no visible member left, compact must not produce an empty family tool either.
    EXPECT_TRUE(detail::build_surface(reg, profile, {.absent = all}).empty());
  }
}

TEST(BuildSurface, RefusesAnUnknownProfile) {
  struct Case {
    std::string_view name;
    std::string profile;
    std::string message;
  };
  const Case cases[] = {
      {"case matters", "Compact",
       "unknown tool profile 'Compact'; known: ['full', 'lean', 'compact']"},
      {"empty", "", "unknown tool profile ''; known: ['full', 'lean', 'compact']"},
      {"quote in the name", "it's",
       "unknown tool profile \"it's\"; known: ['full', 'lean', 'compact']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build_surface(c.profile);
      ADD_FAILURE() << "no error";
    } catch (const LookupError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A surface that was not made by the builder: one name under two records' ops.
Surface hand_surface() {
  using testing::bare_tool;
  // tessel_neighborhood sits under two tools with different op names, neighborhood and n, so the
  // result shows which record was used.
  return {bare_tool("tessel_search"),
          bare_tool("tessel_graph",
                    {{"neighborhood", "tessel_neighborhood"}, {"subgraph", "tessel_subgraph"}}),
          bare_tool("tessel_other", {{"n", "tessel_neighborhood"}})};
}

TEST(DisplayName, ShowsMembersAsFamilyCalls) {
  struct Case {
    std::string_view name;
    Surface surface;
    std::vector<std::pair<std::string, std::string>> shown;
    std::string alias_lines;
    NameSet names;
  };
  // Cut down to the search tool and tessel_graph with its first op only. tessel_subgraph then
  // belongs to no record and must be shown as itself.
  Surface one = hand_surface();
  one.resize(2);
  one[1].ops.resize(1);
  // The display function keeps one answer per member, the last one found, while alias lines give a
  // line for each record's op, so tessel_neighborhood appears there twice. A name that is no
  // member, even an empty one, comes back unchanged. The name set holds the surface's own tools
  // and not their members.
  const Case cases[] = {
      {"later record wins; alias lines list both",
       hand_surface(),
       {{"tessel_neighborhood", "tessel_other(op='n')"},
        {"tessel_subgraph", "tessel_graph(op='subgraph')"},
        {"tessel_graph", "tessel_graph"},
        {"tessel_search", "tessel_search"},
        {"anything", "anything"}},
       "tessel_neighborhood \u2192 tessel_graph op=neighborhood; tessel_subgraph \u2192 "
       "tessel_graph op=subgraph; tessel_neighborhood \u2192 tessel_other op=n",
       {"tessel_search", "tessel_graph", "tessel_other"}},
      {"one member: one alias line",
       one,
       {{"tessel_neighborhood", "tessel_graph(op='neighborhood')"},
        {"tessel_subgraph", "tessel_subgraph"}},
       "tessel_neighborhood \u2192 tessel_graph op=neighborhood",
       {"tessel_search", "tessel_graph"}},
      {"empty surface", {}, {{"tessel_page_get", "tessel_page_get"}, {"", ""}}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplayFn disp = display_name(c.surface);
    for (const auto& [in, out] : c.shown) EXPECT_EQ(disp(in), out) << in;
    EXPECT_EQ(alias_lines(c.surface), c.alias_lines);
    EXPECT_EQ(surface_names(c.surface), c.names);
  }
}

TEST(DisplayName, OutlivesTheSurfaceItWasMadeFrom) {
  DisplayFn disp;
  {
    const Surface surface = hand_surface();
    // The surface is destroyed at the end of this block, so the function must own what it looks
    // up. Holding a reference to the surface would leave it dangling for the call below.
    disp = display_name(surface);
  }
  EXPECT_EQ(disp("tessel_subgraph"), "tessel_graph(op='subgraph')");
}

}  // namespace
}  // namespace tessel::surfaces
