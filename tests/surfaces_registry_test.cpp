// The surfaces over the real tool registry.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "surfaces/surfaces.hpp"
#include "tools/tools.hpp"

namespace tessel::surfaces {
namespace {

// Runs the public surface functions over the real tool catalogue, to catch a tool, family table or
// page description that no longer fits the others. The tests build whole surfaces by profile name,
// then look at tool names, ops and the grammar entry through the small helpers. The counts of 39
// tools and seven families are fixed here, so adding a tool or family means updating them.
std::vector<std::string> names_of(const Surface& surface) {
  std::vector<std::string> out;
  for (const auto& st : surface) out.push_back(st.name);
  return out;
}

// Returns a pointer into the surface, so the surface must outlive it, or null if the name isn't
// offered.
const SurfaceTool* find(const Surface& surface, std::string_view name) {
  for (const auto& st : surface) {
    if (st.name == name) return &st;
  }
  return nullptr;
}

// False both when the page-read tool is absent and when it is there without the grammar op.
bool offers_grammar(const Surface& surface) {
  const SurfaceTool* st = find(surface, "tessel_page_read");
  if (!st) return false;
  const Json& e = st->input_schema["properties"]["op"]["enum"];
  return std::find(e.begin(), e.end(), Json("grammar")) != e.end();
}

TEST(RealRegistry, AgreesWithTheFamilyTables) {
  ASSERT_EQ(tools::TOOLS().size(), 39u);
  for (const auto& t : tools::TOOLS()) {
    SCOPED_TRACE(t.name);
    // Tools without a family are offered as themselves and need no entry in the family or op
    // tables.
    if (!t.family) continue;
    EXPECT_NO_THROW(detail::family_entry(*t.family));
    EXPECT_NO_THROW(detail::op_of(t.name));
  }
  // The other direction: an op that names a tool missing from the registry would fail later, when
  // a call is resolved.
  for (const Op& op : OPS()) {
    SCOPED_TRACE(op.tool);
    EXPECT_TRUE(tools::BY_NAME().contains(op.tool));
  }
}

TEST(RealRegistry, CutsThePageGrammar) {
  const std::string& grammar = PAGE_GRAMMAR();
  EXPECT_TRUE(core::starts_with(grammar, "\u2022 DIAGRAM"));
  // Equal to its own stripped form, which means that no trailing blanks are left.
  EXPECT_EQ(grammar, core::rstrip(grammar));
  EXPECT_EQ(grammar.find("Returns {page_id, title, blocks_written"), std::string::npos);
  const std::string& pc = tools::BY_NAME().at("tessel_page_create")->description;
  const std::string& short_text = PAGE_CREATE_SHORT();
  const std::size_t tail = pc.find("Returns {page_id, title, blocks_written");
  // The text from the end marker on must survive word for word, since it tells what the call
  // returns.
  EXPECT_TRUE(core::ends_with(short_text, pc.substr(tail)));
  EXPECT_NE(short_text.find(detail::GRAMMAR_NOTICE), std::string::npos);
  // Holds just while the grammar is longer than the notice put in its place, which is the point of
  // the short text.
  EXPECT_LT(short_text.size(), pc.size());
}

TEST(RealRegistry, CompactFoldsTheSevenFamilies) {
  // Expected: every tool under its family tool's name, each name kept at its first place.
  std::vector<std::string> expected;
  for (const auto& t : tools::TOOLS()) {
    const std::string name = t.family ? std::string(detail::family_entry(*t.family).tool) : t.name;
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      expected.push_back(name);
    }
  }
  const Surface compact = build_surface("compact");
  EXPECT_EQ(names_of(compact), expected);
  EXPECT_EQ(std::count_if(compact.begin(), compact.end(),
                          [](const SurfaceTool& st) { return st.is_family(); }),
            7);
  EXPECT_TRUE(offers_grammar(compact));
  for (const auto& st : compact) {
    SCOPED_TRACE(st.name);
    // Tests for op before reading its enum, because plain tools need not have one. Grammar has to
    // be the last value, and on the page-read tool alone.
    const bool grammar_op = st.input_schema["properties"].contains("op") &&
                            st.input_schema["properties"]["op"]["enum"].back() == "grammar";
    EXPECT_EQ(grammar_op, st.name == "tessel_page_read");
  }

  const Surface readonly = build_surface("compact", {.readonly = true});
  // A read-only surface doesn't offer the grammar, which serves for composing pages.
  EXPECT_FALSE(offers_grammar(readonly));
  for (const auto& st : readonly) EXPECT_FALSE(st.writes) << st.name;

  EXPECT_EQ(build_surface("full").size(), 39u);
  EXPECT_EQ(build_surface("full", {.absent = {"tessel_search"}}).size(), 38u);
}

TEST(RealRegistry, ResolvesGrammarAndRefusesMembersOnCompact) {
  const Surface compact = build_surface("compact");
  // Grammar has no tool behind it, so the call resolves to a marker name with empty arguments that
  // the caller has to recognise.
  EXPECT_EQ(resolve_call(compact, "tessel_page_read", {{"op", "grammar"}}),
            (std::pair<std::string, Json>{"__grammar__", Json::object()}));
  try {
    resolve_call(compact, "tessel_page_get", Json::object());
    ADD_FAILURE() << "no error";
  } catch (const ToolInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "tessel_page_get is not a tool on this surface (compact): call tessel_page_read "
              "with op='get'.");
  }
  EXPECT_EQ(ignored_args(compact, "tessel_page_read", {{"op", "get"}, {"canvas", "c"}}),
            std::vector<std::string>{});
}

TEST(RealRegistry, BuildingSurfacesLeavesTheRegistryUnchanged) {
  // A full copy; a reference would compare the registry with itself and pass whatever happened.
  const std::vector<tools::Tool> before = tools::TOOLS();
  for (const char* profile : {"full", "lean", "compact"}) build_surface(profile);
  EXPECT_EQ(tools::TOOLS(), before);
}

}  // namespace
}  // namespace tessel::surfaces
