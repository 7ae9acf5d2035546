// Call resolution and ignored arguments.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces_fixture.hpp"

namespace tessel::surfaces {
namespace {

using testing::FixtureRegistry;

// Checks how a call made on a shown surface is turned into an underlying tool and its arguments,
// and which arguments are reported as ignored. The fixture builds one registry and several
// surfaces from it, and each table row picks a surface by label. Members are initialised in
// declaration order, so fixture must stay before reg, and reg before the surfaces built from it.
// The tests then pass the same registry with the chosen surface to detail::resolve_call or
// detail::ignored_args. Rows also compare the arguments before and after the call.
class ResolveTest : public ::testing::Test {
 protected:
  FixtureRegistry fixture;
  detail::Registry reg = fixture.view();
  Surface compact = detail::build_surface(reg, core::Profile::compact, {});
  // Hides the three writing tools, so the page_edit family is not shown here although its member
  // is still in the registry.
  Surface readonly = detail::build_surface(reg, core::Profile::compact, {.readonly = true});
  Surface full = detail::build_surface(reg, core::Profile::full, {});
  // Hiding both members of page_read removes the family from this surface, while the registry
  // still knows the tools. That is the state the fallback rows need.
  Surface no_pages = detail::build_surface(reg, core::Profile::compact,
                                           {.absent = {"tessel_page_list", "tessel_page_get"}});
  // A default-built surface shows no tools, so whatever resolves on it is resolved from the
  // registry alone.
  Surface empty;

  // Any label other than the four compared here gives the empty surface, so a row's label has to
  // be spelled exactly.
  const Surface& surface(std::string_view which) const {
    if (which == "compact") return compact;
    if (which == "readonly") return readonly;
    if (which == "full") return full;
    if (which == "no_pages") return no_pages;
    return empty;
  }
};

TEST_F(ResolveTest, ResolvesCallsIntoUnderlyingTools) {
  struct Case {
    std::string_view name;
    std::string_view surface;
    std::string tool;
    Json args;
    std::string resolved;
    Json resolved_args;
  };
  // A shown family takes op out and passes the rest on: get with page_id and limit becomes
  // tessel_page_get with both, although limit is declared by the list op alone. Plain tools keep
  // op, since for them it is an ordinary argument. Where a family is not on the surface, its name
  // still resolves: to the member of a known op, or to the first member for an unknown one, so
  // 'nope' gives tessel_page_list.
  const Case cases[] = {
      {"family op, op removed",
       "compact",
       "tessel_page_read",
       {{"op", "get"}, {"page_id", "p1"}, {"limit", 3}, {"canvas", "c"}},
       "tessel_page_get",
       {{"page_id", "p1"}, {"limit", 3}, {"canvas", "c"}}},
      {"op with blanks around it",
       "compact",
       "tessel_graph",
       {{"op", " subgraph\n"}, {"node_id", "n"}},
       "tessel_subgraph",
       {{"node_id", "n"}}},
      {"grammar marker, other arguments dropped",
       "compact",
       "tessel_page_read",
       {{"op", " grammar"}, {"page_id", "p1"}},
       "__grammar__",
       Json::object()},
      {"plain tool keeps everything, op included",
       "compact",
       "tessel_search",
       {{"op", "x"}, {"unknown", 1}},
       "tessel_search",
       {{"op", "x"}, {"unknown", 1}}},
      {"null arguments: a new empty mapping", "compact", "tessel_search", nullptr, "tessel_search",
       Json::object()},
      {"member on a full surface",
       "full",
       "tessel_page_get",
       {{"page_id", "p"}},
       "tessel_page_get",
       {{"page_id", "p"}}},
      {"hidden underlying tool whose family is not shown",
       "readonly",
       "tessel_page_create",
       {{"op", "x"}, {"title", "t"}},
       "tessel_page_create",
       {{"op", "x"}, {"title", "t"}}},
      {"family name with every member hidden: member of the op",
       "no_pages",
       "tessel_page_read",
       {{"op", "get"}, {"zzz", 1}},
       "tessel_page_get",
       {{"zzz", 1}}},
      {"family name with every member hidden: first member",
       "no_pages",
       "tessel_page_read",
       {{"op", "nope"}},
       "tessel_page_list",
       Json::object()},
      {"family name on an empty surface", "empty", "tessel_docs_read", Json::object(),
       "tessel_doc_list", Json::object()},
      {"underlying tool on an empty surface",
       "empty",
       "tessel_doc_get",
       {{"name", "n"}},
       "tessel_doc_get",
       {{"name", "n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is compared after the call to show that the caller's arguments were left as they
    // were.
    const Json before = c.args;
    const auto [resolved, args] = detail::resolve_call(reg, surface(c.surface), c.tool, c.args);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(args, c.resolved_args);
    EXPECT_EQ(c.args, before);
  }
}

TEST_F(ResolveTest, RefusesBadCallsWithASentenceForTheAgent) {
  // An op without required arguments is listed bare, which is why 'list' has no "requires" part.
  const std::string page_help = "Ops: 'list'; 'get' requires page_id";
  const std::string graph_help =
      "Ops: 'neighborhood' requires node_id, node_type; 'subgraph' requires node_id";
  struct Case {
    std::string_view name;
    std::string_view surface;
    std::string tool;
    Json args;
    std::string message;
  };
  // The rows follow the order of the checks: the name, then op, then missing arguments, then stray
  // ones. With neighborhood and zeta, both required names are missing and zeta is stray, and the
  // message speaks of the missing ones. Valid names and stray arguments are listed sorted, while
  // missing ones follow the schema's required order. A name that holds an apostrophe is put in
  // double quotes.
  const Case cases[] = {
      {"R1 unknown name", "compact", "tessel_nope", Json::object(),
       "unknown tool 'tessel_nope' on this surface; valid: tessel_docs_read, tessel_graph, "
       "tessel_page_edit, tessel_page_read, tessel_page_write, tessel_remember, tessel_search"},
      {"R1 family name while members are shown", "full", "tessel_page_read", Json::object(),
       "unknown tool 'tessel_page_read' on this surface; valid: tessel_doc_get, tessel_doc_list, "
       "tessel_neighborhood, tessel_page_create, tessel_page_get, tessel_page_list, "
       "tessel_page_write, tessel_remember, tessel_search, tessel_subgraph"},
      {"R1 on an empty surface", "empty", "what's", Json::object(),
       "unknown tool \"what's\" on this surface; valid: "},
      {"R2 member on a compact surface",
       "compact",
       "tessel_page_get",
       {{"page_id", "p"}},
       "tessel_page_get is not a tool on this surface (compact): call tessel_page_read with "
       "op='get'."},
      {"R3 op differs in case",
       "compact",
       "tessel_page_read",
       {{"op", "Get"}},
       "tessel_page_read needs op = one of ['list', 'get'] or 'grammar' (got 'Get'). " + page_help},
      {"R3 no op",
       "compact",
       "tessel_graph",
       {{"node_id", "n"}},
       "tessel_graph needs op = one of ['neighborhood', 'subgraph'] (got ''). " + graph_help},
      {"R3 false op",
       "compact",
       "tessel_graph",
       {{"op", false}},
       "tessel_graph needs op = one of ['neighborhood', 'subgraph'] (got ''). " + graph_help},
      {"R3 number op",
       "compact",
       "tessel_graph",
       {{"op", 7}},
       "tessel_graph needs op = one of ['neighborhood', 'subgraph'] (got '7'). " + graph_help},
      {"R3 grammar where the family lacks it",
       "readonly",
       "tessel_page_read",
       {{"op", "grammar"}},
       "tessel_page_read needs op = one of ['list', 'get'] (got 'grammar'). " + page_help},
      {"R4 missing in required order, before stray",
       "compact",
       "tessel_graph",
       {{"op", "neighborhood"}, {"zeta", 1}},
       "tessel_graph op='neighborhood' requires node_id, node_type. " + graph_help},
      {"R4 a null value counts as given",
       "compact",
       "tessel_graph",
       {{"op", "neighborhood"}, {"node_id", nullptr}},
       "tessel_graph op='neighborhood' requires node_type. " + graph_help},
      {"R5 stray sorted; family property and canvas not stray",
       "compact",
       "tessel_page_read",
       {{"op", "get"}, {"zeta", 1}, {"page_id", "p"}, {"alpha", 2}, {"limit", 1}, {"canvas", "c"}},
       "tessel_page_read op='get' does not take alpha, zeta. " + page_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.args;
    // The message is compared in the handler because its full text matters, not just the type. An
    // exception of another type is not caught here and fails the test.
    try {
      detail::resolve_call(reg, surface(c.surface), c.tool, c.args);
      // Reports a call that was wrongly accepted without ending the loop, so the remaining rows
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const ToolInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(c.args, before);
  }
}

// A fault in the surface's own tables is raised as LookupError, apart from the ToolInputError that
// a bad call gets.
TEST_F(ResolveTest, BrokenTablesAreInternalErrors) {
  Surface broken = compact;
  // Index 1 has to be tessel_graph, the family called below; it follows tessel_search in catalogue
  // order.
  broken[1].ops.emplace_back("backlinks", "tessel_backlinks");  // not in the registry
  Surface no_enum = compact;
  // Removes the list of op values from the family's schema but leaves its ops table whole, so the
  // two no longer match.
  no_enum[1].input_schema["properties"]["op"].erase("enum");
  struct Case {
    std::string_view name;
    const Surface* surface;
    std::string message;
  };
  const Case cases[] = {
      {"op target missing from the registry", &broken, "'tessel_backlinks'"},
      {"family schema without the op enum", &no_enum, "'enum'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The call names a good op and gives its required argument, so the error can come only from
      // the tables. In the first row the broken entry is backlinks, not the op called, and
      // resolution fails all the same.
      detail::resolve_call(reg, *c.surface, "tessel_graph", {{"op", "subgraph"}, {"node_id", 1}});
      ADD_FAILURE() << "no error";
    } catch (const LookupError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// This is stricter than resolve_call about a family's shared properties: limit passes there with
// op get, but is listed here because tessel_page_get does not declare it.
TEST_F(ResolveTest, IgnoredArgsNameWhatTheChosenOpDoesNotTake) {
  struct Case {
    std::string_view name;
    std::string_view surface;
    std::string tool;
    Json args;
    std::vector<std::string> ignored;
  };
  // In the first row op is trimmed to get, page_id is declared, canvas is let through, and limit
  // and zeta remain, in sorted order. The result is empty whenever no op of a shown family is
  // chosen: for plain tools, names not on the surface, null arguments, a missing or unknown op,
  // and grammar. Missing required arguments do not matter either, as subgraph without node_id
  // shows.
  const Case cases[] = {
      {"another op's argument and an unknown one",
       "compact",
       "tessel_page_read",
       {{"op", " get "}, {"page_id", "p"}, {"zeta", 1}, {"limit", 5}, {"canvas", "c"}},
       {"limit", "zeta"}},
      {"nothing ignored", "compact", "tessel_graph", {{"op", "subgraph"}, {"depth", 2}}, {}},
      {"canvas, though the op's schema does not declare it",
       "compact",
       "tessel_graph",
       {{"op", "subgraph"}, {"canvas", "c"}, {"node_id", "n"}},
       {}},
      {"plain tool", "compact", "tessel_search", {{"op", "get"}, {"x", 1}}, {}},
      {"not on the surface", "no_pages", "tessel_page_read", {{"op", "get"}, {"x", 1}}, {}},
      {"null arguments", "compact", "tessel_page_read", nullptr, {}},
      {"no op", "compact", "tessel_page_read", {{"limit", 1}}, {}},
      {"op not offered", "compact", "tessel_page_read", {{"op", "nope"}, {"limit", 1}}, {}},
      {"grammar", "compact", "tessel_page_read", {{"op", "grammar"}, {"limit", 1}}, {}},
      {"full surface", "full", "tessel_page_get", {{"op", "get"}, {"limit", 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.args;
    // No exception is expected here, even for rows that resolve_call would refuse, such as an op
    // that is not offered.
    EXPECT_EQ(detail::ignored_args(reg, surface(c.surface), c.tool, c.args), c.ignored);
    EXPECT_EQ(c.args, before);
  }
}

}  // namespace
}  // namespace tessel::surfaces
