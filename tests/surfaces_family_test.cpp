// The grammar cut, plain surface tools and family tools.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces_fixture.hpp"

namespace tessel::surfaces {
namespace {

using testing::FixtureRegistry;
using testing::make_tool;

// Checks how tools become surface tools: the page-create description is split into a grammar and a
// short text, canvas parameters are shortened, and a tool is offered alone or merged with others
// into a family tool. Tests that need a registry fill a FixtureRegistry and call view(), and the
// cut happens inside that call, so a bad description throws there. Results are compared as whole
// values or exact messages, so a changed blank or comma fails a test. NOTICE is the text expected
// where the grammar was taken out; it carries its own line feed at both ends.
const std::string NOTICE =
    "\n(Every other block kind \u2014 DIAGRAM/CHART, LIVE VIEW, MEDIA, ILLUSTRATION, INTERACTIVE "
    "CONTROLS, PROGRESS/DATES/BUTTONS \u2014 plus inline markdown, STYLING, the MASTHEAD and "
    "`layout` has an exact shape: call tessel_page_read(op='grammar') once BEFORE composing such "
    "a page and follow it. A guessed shape is not rejected \u2014 it is downgraded to plain text "
    "\u2014 so read first rather than rewrite the page after.)\n";

// Works on a fresh copy of the fixture tools, so a test can swap the one description that gets cut
// and leave the rest of the catalogue valid.
std::vector<tools::Tool> with_create_description(const std::string& description) {
  auto tools = testing::fixture_tools();
  for (auto& t : tools) {
    if (t.name == "tessel_page_create") t.description = description;
  }
  return tools;
}

// The grammar runs from the first start marker up to the end marker, with trailing blanks dropped.
// The short text is the head without its trailing blanks, then NOTICE, then everything from the
// end marker on, unchanged.
TEST(GrammarCut, CutsBetweenTheFirstMarkers) {
  struct Case {
    std::string_view name;
    std::string description;
    std::string grammar;
    std::string create_short;
  };
  // In the second case the head "Head \t\n" becomes "Head", and the ideographic space U+3000 after
  // "two" is trimmed as a blank too, while the two spaces and line feed after the end marker stay.
  // In the third case the head is empty, so the short text starts with the line feed of NOTICE.
  const Case cases[] = {
      {"fixture: blanks and line feeds before the end marker dropped",
       testing::PAGE_CREATE_DESCRIPTION,
       "\u2022 DIAGRAM: {\"block_type\": \"diagram\"}\n\u2022 CHART: {\"block_type\": \"chart\"}",
       "Create a page from blocks." + NOTICE +
           "Returns {page_id, title, blocks_written} \u2014 then tessel_page_get it."},
      {"start marker twice: cut at the first",
       "Head \t\n\u2022 DIAGRAM one\n\u2022 DIAGRAM two\u3000\nReturns {page_id, title, "
       "blocks_written}  \n",
       "\u2022 DIAGRAM one\n\u2022 DIAGRAM two",
       "Head" + NOTICE + "Returns {page_id, title, blocks_written}  \n"},
      {"no head, end marker at the very end",
       "\u2022 DIAGRAMReturns {page_id, title, blocks_written", "\u2022 DIAGRAM",
       NOTICE + "Returns {page_id, title, blocks_written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRegistry fixture(with_create_description(c.description));
    // view() builds the registry and makes the cut, so both texts are ready as fields once it
    // returns.
    const detail::Registry reg = fixture.view();
    EXPECT_EQ(reg.page_grammar, c.grammar);
    EXPECT_EQ(reg.page_create_short, c.create_short);
  }
}

// A description that can't be cut must stop the registry from being built, because a silent
// fallback would publish an empty or wrong grammar.
TEST(GrammarCut, ARegistryWithoutTheMarkersFailsLoudly) {
  struct Case {
    std::string_view name;
    std::string description;
    std::string message;
  };
  // "Returns {page_id}" in the second case is not the end marker, since the marker includes the
  // title and blocks_written names. The third case holds both markers but in the wrong order, so
  // finding each one is not enough: their positions have to be compared as well.
  const Case cases[] = {
      {"no start marker", "Create.\nReturns {page_id, title, blocks_written}",
       "tessel_page_create description lacks the grammar marker '\u2022 DIAGRAM'"},
      {"no end marker", "Create.\n\u2022 DIAGRAM ...\nReturns {page_id}",
       "tessel_page_create description lacks the grammar marker 'Returns {page_id, title, "
       "blocks_written'"},
      {"end marker first (would cut an empty grammar)",
       "Returns {page_id, title, blocks_written} \u2022 DIAGRAM",
       "tessel_page_create description holds 'Returns {page_id, title, blocks_written' before "
       "'\u2022 DIAGRAM'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRegistry fixture(with_create_description(c.description));
    try {
      fixture.view();
      // Reached when view() returns normally; without this line a missing exception would let the
      // case pass.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(GrammarCut, ARegistryWithoutPageCreateFailsWithALookupError) {
  auto tools = testing::fixture_tools();
  // The tool is removed altogether here, which is a different failure from a description without
  // markers: a LookupError instead of a ValueError.
  std::erase_if(tools, [](const tools::Tool& t) { return t.name == "tessel_page_create"; });
  FixtureRegistry fixture(std::move(tools));
  try {
    fixture.view();
    ADD_FAILURE() << "no error";
  } catch (const LookupError& e) {
    // The message is just the missing key in single quotes, the same form the family tests expect
    // for an unknown family or op.
    EXPECT_EQ(std::string(e.what()), "'tessel_page_create'");
  }
}

TEST(SurfaceToolRecord, IsFamilyWhenItHasOps) {
  const SurfaceTool plain = testing::bare_tool("tessel_x");
  EXPECT_FALSE(plain.is_family());
  SurfaceTool fam = plain;
  // One op is enough to turn the record into a family. Nothing else differs from plain, so the
  // inequality below also proves that comparing two records takes ops into account.
  fam.ops = {{"get", "tessel_x"}};
  EXPECT_TRUE(fam.is_family());
  EXPECT_NE(plain, fam);
}

// The replacement is a whole new parameter with just a type and a description, so the enum and
// default of the long canvas must be gone from the result. The flag picks between two wordings and
// changes nothing else.
TEST(ShortCanvas, ReplacesOnlyTheCanvasParameter) {
  const Json short_plain = {{"type", "string"}, {"description", detail::SHORT_CANVAS_DOC}};
  const Json short_docs = {{"type", "string"}, {"description", detail::SHORT_DOCS_CANVAS_DOC}};
  struct Case {
    std::string_view name;
    Json schema;
    bool docs_tool;
    Json expected;
  };
  // The last two cases fix what happens without usable properties: a missing or null value becomes
  // an empty object, so code that reads the result can rely on properties being there.
  const Case cases[] = {
      {"canvas with enum and default, keeps its place",
       {{"type", "object"},
        {"properties", {{"a", 1}, {"canvas", testing::canvas_param()}, {"b", 2}}},
        {"required", {"a"}}},
       false,
       {{"type", "object"},
        {"properties", {{"a", 1}, {"canvas", short_plain}, {"b", 2}}},
        {"required", {"a"}}}},
      {"docs tool gets the docs wording",
       {{"properties", {{"canvas", testing::canvas_param()}}}},
       true,
       {{"properties", {{"canvas", short_docs}}}}},
      {"no canvas: an equal copy",
       {{"properties", {{"a", 1}}}, {"type", "object"}},
       false,
       {{"properties", {{"a", 1}}}, {"type", "object"}}},
      {"no properties: an empty object added last",
       {{"type", "object"}},
       false,
       {{"type", "object"}, {"properties", Json::object()}}},
      {"null properties keep their place",
       {{"properties", nullptr}, {"type", "object"}},
       false,
       {{"properties", Json::object()}, {"type", "object"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept for the check after the call: the schema passed in belongs to the registry in real use,
    // so the shortening has to happen on a copy.
    const Json before = c.schema;
    EXPECT_EQ(detail::short_canvas(c.schema, c.docs_tool), c.expected);
    EXPECT_EQ(c.schema, before);
  }
}

TEST(Single, OffersTheRegistryToolAsItself) {
  FixtureRegistry fixture;
  const tools::Tool& search = fixture.tool("tessel_search");
  // A plain tool lists itself as its one member and leaves ops empty, which is what makes
  // is_family() false for it.
  const SurfaceTool expected{.name = "tessel_search",
                             .title = "Title of tessel_search",
                             .description = search.description,
                             .input_schema = search.input_schema,
                             .annotations = search.annotations,
                             .members = {"tessel_search"},
                             .writes = false};
  EXPECT_EQ(detail::single(search, false), expected);

  // With the second argument true, the canvas schema is the sole difference; title, description,
  // annotations and members stay as they were.
  SurfaceTool compact = expected;
  compact.input_schema = detail::short_canvas(search.input_schema, false);
  EXPECT_EQ(detail::single(search, true), compact);
  // The wording follows the docs_tool flag, which the fixture sets on tessel_doc_get, so the
  // caller doesn't have to pass it.
  EXPECT_EQ(detail::single(fixture.tool("tessel_doc_get"), true)
                .input_schema["properties"]["canvas"]["description"],
            detail::SHORT_DOCS_CANVAS_DOC);
}

class FamilyTest : public ::testing::Test {
 protected:
  FixtureRegistry fixture;
  // Initialised from fixture, so it must stay declared after it: members are constructed in
  // declaration order.
  detail::Registry reg = fixture.view();
  // Returns pointers to the tools held by fixture, in the order asked for. That order matters,
  // because family() lists ops and members in it.
  std::vector<const tools::Tool*> members(std::initializer_list<std::string> names) {
    std::vector<const tools::Tool*> out;
    for (const auto& n : names) out.push_back(&fixture.tool(n));
    return out;
  }
};

// Builds the same family twice, to show that the grammar flag adds text and an enum value but no
// member and no entry in ops.
TEST_F(FamilyTest, PageReadWithAndWithoutGrammar) {
  const auto page_read = members({"tessel_page_list", "tessel_page_get"});
  const std::string summary(detail::family_entry("page_read").summary);
  const Json canvas = {{"type", "string"}, {"description", detail::SHORT_CANVAS_DOC}};
  // The parts that both variants share. limit and page_id belong to one op each, so their
  // descriptions get an "(ops: ...)" prefix; canvas is taken by both members, so it has none and
  // just gets the short wording.
  auto schema = [&](Json enumeration, std::string op_description) {
    return Json{
        {"type", "object"},
        {"properties",
         {{"op", {{"type", "string"}, {"enum", enumeration}, {"description", op_description}}},
          {"limit", {{"type", "integer"}, {"description", "(ops: list) Max pages."}}},
          {"canvas", canvas},
          {"page_id", {{"type", "string"}, {"description", "(ops: get) The page."}}}}},
        {"required", {"op"}}};
  };
  // One line per op, in member order: the op name, then the description of the tool behind it.
  const std::string member_lines =
      "op='list': Runs tessel_page_list.\nop='get': One page; see tessel_page_list for ids.";
  const SurfaceTool without{
      .name = "tessel_page_read",
      .title = "Read pages",
      .description = summary + "\n" + member_lines,
      .input_schema = schema({"list", "get"}, "which operation: 'list'; 'get' (requires page_id)"),
      .annotations = {{"readOnlyHint", true}, {"title", "Read pages"}},
      .members = {"tessel_page_list", "tessel_page_get"},
      .ops = {{"list", "tessel_page_list"}, {"get", "tessel_page_get"}},
      .writes = false};
  EXPECT_EQ(detail::family(reg, "page_read", page_read), without);

  // Starts from the plain variant so that the description and the schema are the only fields
  // allowed to differ. The ops table still has two entries, although the enum now has three
  // values.
  SurfaceTool with = without;
  with.description = summary +
                     " op='grammar' returns the full block grammar for composing rich pages "
                     "(tables, diagrams, live views, media, controls, styling, layout) \u2014 "
                     "fetch it once before building anything beyond plain text and tables.\n" +
                     member_lines +
                     "\nop='grammar': returns the block grammar as text (no arguments).";
  with.input_schema =
      schema({"list", "get", "grammar"},
             "which operation: 'list'; 'get' (requires page_id); 'grammar' (no arguments)");
  EXPECT_EQ(detail::family(reg, "page_read", page_read, true), with);
}

// A property gets the prefix unless each member declares it. When several members declare it, the
// schema of the first one is used.
TEST_F(FamilyTest, MergesPropertiesAndMarksThoseNotEveryOpTakes) {
  const Json node = {{"type", "string"}, {"description", "The node."}};
  struct Case {
    std::string_view name;
    std::vector<tools::Tool> members;
    Json properties;  // without "op"
    std::string op_description;
  };
  // In the second case backlinks declares nothing, so node_id is taken by two of three ops and is
  // prefixed; subgraph comes first among the members, yet the prefix names neighborhood first
  // because owners are sorted. The 7 given by neighborhood still makes it an owner, although its
  // schema isn't used. depth is required but not declared, and the op text lists it all the same.
  const Case cases[] = {
      {"one member: nothing prefixed",
       {make_tool("tessel_neighborhood", "graph",
                  {{"properties", {{"node_id", node}}}, {"required", {"node_id"}}})},
       {{"node_id", node}},
       "which operation: 'neighborhood' (requires node_id)"},
      {"member without properties: every property prefixed; owners sorted",
       {make_tool("tessel_backlinks", "graph", {{"type", "object"}}),
        make_tool("tessel_subgraph", "graph",
                  {{"properties", {{"node_id", node}}}, {"required", {"node_id", "depth"}}}),
        make_tool("tessel_neighborhood", "graph", {{"properties", {{"node_id", 7}}}})},
       {{"node_id",
         {{"type", "string"}, {"description", "(ops: neighborhood, subgraph) The node."}}}},
       "which operation: 'backlinks'; 'subgraph' (requires node_id, depth); 'neighborhood'"},
      {"first schema wins; missing, empty and non-text descriptions",
       {make_tool("tessel_neighborhood", "graph",
                  {{"properties",
                    {{"a", {{"type", "string"}}},
                     {"b", {{"description", ""}}},
                     {"c", {{"description", 5}}},
                     {"d", {{"type", "integer"}}}}}}),
        make_tool("tessel_subgraph", "graph",
                  {{"properties", {{"d", {{"type", "string"}, {"description", "Other."}}}}}})},
       {{"a", {{"type", "string"}, {"description", "(ops: neighborhood) "}}},
        {"b", {{"description", "(ops: neighborhood) "}}},
        {"c", {{"description", "(ops: neighborhood) 5"}}},
        {"d", {{"type", "integer"}}}},
       "which operation: 'neighborhood'; 'subgraph'"},
  };
  // In the third case d is declared by both members, so the first schema stands as it is and
  // "Other." is lost. A missing or empty description leaves the bare prefix with its trailing
  // space, and the number 5 is turned into text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const tools::Tool*> ms;
    std::vector<std::string> ops;
    for (const auto& m : c.members) {
      // Points into c.members, which lives as long as cases, so the pointers stay valid through
      // the call to family().
      ms.push_back(&m);
      ops.emplace_back(detail::op_of(m.name));
    }
    const SurfaceTool st = detail::family(reg, "graph", ms);
    Json expected = {
        {"op", {{"type", "string"}, {"enum", ops}, {"description", c.op_description}}}};
    // Adds the case's properties to the op entry, so each case states just what the merge has to
    // produce. op is the sole required argument of a family: what a single op needs is told in the
    // op description.
    expected.update(c.properties);
    EXPECT_EQ(st.input_schema,
              (Json{{"type", "object"}, {"properties", expected}, {"required", {"op"}}}));
  }
}

TEST_F(FamilyTest, TakesPageCreateShortAnnotationsAndWritesFromMembers) {
  // A copy, so changing the annotations leaves the fixture's tool as it was.
  tools::Tool create = fixture.tool("tessel_page_create");
  create.annotations = {{"title", "Old"}, {"destructiveHint", false}};
  const tools::Tool append =
      make_tool("tessel_page_append", "page_edit", {{"properties", {{"page_id", 1}}}});
  // append comes first and doesn't write, create comes second and does. This way the checks can
  // tell which member each field is taken from.
  const SurfaceTool st = detail::family(reg, "page_edit", {&append, &create});
  // The line for create uses the short text from the registry; with the tool's own description the
  // whole grammar would end up in the family description.
  EXPECT_EQ(st.description,
            std::string(detail::family_entry("page_edit").summary) +
                "\nop='append': Runs tessel_page_append.\nop='create': " + reg.page_create_short);
  // The family title replaces "Old" and the other hint is kept.
  EXPECT_EQ(detail::family(reg, "page_edit", {&create}).annotations,
            (Json{{"title", "Create or add to pages"}, {"destructiveHint", false}}));
  // The hints are those of the first member, append, with the title added. writes, in contrast, is
  // true as soon as one member writes.
  EXPECT_EQ(st.annotations, (Json{{"readOnlyHint", true}, {"title", "Create or add to pages"}}));
  EXPECT_TRUE(st.writes);
  EXPECT_EQ(st.members, (std::vector<std::string>{"tessel_page_append", "tessel_page_create"}));
}

TEST_F(FamilyTest, BrokenTablesRaiseLookupErrors) {
  // Claims the page_edit family, but its name has no entry in the op table. It is a local so that
  // the pointer in the case stays valid.
  const tools::Tool stray = make_tool("tessel_page_write", "page_edit", Json::object());
  struct Case {
    std::string_view name;
    std::string family;
    std::vector<const tools::Tool*> members;
    std::string message;
  };
  // Both failures name the missing key itself: the family in the first case, the tool in the
  // second, where the valid member before it must not hide the error.
  const Case cases[] = {
      {"unknown family", "nope", members({"tessel_page_get"}), "'nope'"},
      {"member without an op",
       "page_edit",
       {&fixture.tool("tessel_page_create"), &stray},
       "'tessel_page_write'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      detail::family(reg, c.family, c.members);
      ADD_FAILURE() << "no error";
    } catch (const LookupError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace tessel::surfaces
