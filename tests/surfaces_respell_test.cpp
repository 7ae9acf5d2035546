// Respelling of texts, surface tools and tool results.
#include <gtest/gtest.h>

#include "surfaces/surfaces.hpp"
#include "surfaces_fixture.hpp"

namespace tessel::surfaces {
namespace {

// Checks that underlying tool names in texts are rewritten to the call an agent sees on a compact
// surface, and that stored content is not. compact_disp builds the display function from two
// families; with it tessel_page_get becomes tessel_page_read(op='get'), and a name outside its
// table comes back unchanged. That function is passed to respell_text for plain strings,
// detail::respell for a tool record and respell_guidance for results. The later tests compare
// whole values, so a rewrite in the wrong place shows up as well as a missed one.
DisplayFn compact_disp() {
  // The tools passed in are temporaries that are gone once this returns, so the returned function
  // has to own its table. Both families have an op named get, so the lookup must go by member name
  // and not by op.
  return display_name({testing::bare_tool("tessel_page_read", {{"list", "tessel_page_list"},
                                                               {"get", "tessel_page_get"}}),
                       testing::bare_tool("tessel_docs_read", {{"get", "tessel_doc_get"}})});
}

TEST(RespellText, RewritesMemberNamesOnly) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
    std::vector<std::string> asked;  // what the display function was called with
  };
  // A match is the prefix tessel_ followed by lower-case letters and underscores, at least one of
  // them. It takes the longest run, so tessel_page_get_all is looked up whole and stays, while in
  // tessel_page_get2 the digit ends the run and the 2 is kept after the rewritten name. A match
  // may start inside a word, as in xtessel_page_list, yet the names in double underscores are
  // skipped before the display function is asked.
  const Case cases[] = {
      {"empty", "", "", {}},
      {"no tool name", "plain text", "plain text", {}},
      {"member, twice",
       "read tessel_page_get, then tessel_page_get again",
       "read tessel_page_read(op='get'), then tessel_page_read(op='get') again",
       {"tessel_page_get", "tessel_page_get"}},
      {"family and plain names unchanged",
       "tessel_page_read or tessel_search",
       "tessel_page_read or tessel_search",
       {"tessel_page_read", "tessel_search"}},
      {"sentinels never asked",
       "__tessel_sync__ and __tessel_agent_doc__",
       "__tessel_sync__ and __tessel_agent_doc__",
       {}},
      {"longer name is one match",
       "tessel_page_get_all",
       "tessel_page_get_all",
       {"tessel_page_get_all"}},
      {"digit ends the match",
       "tessel_page_get2 tessel_x_9",
       "tessel_page_read(op='get')2 tessel_x_9",
       {"tessel_page_get", "tessel_x_"}},
      {"upper case and bare prefix never match",
       "TESSEL_DOCS_CANVAS tessel_ tessel_A",
       "TESSEL_DOCS_CANVAS tessel_ tessel_A",
       {}},
      {"inside a word", "xtessel_page_list", "xtessel_page_read(op='list')", {"tessel_page_list"}},
      {"a call keeps its arguments after the shown name",
       "read it with tessel_doc_get('agent-memory-guide'), or tessel_page_get()",
       "read it with tessel_docs_read(op='get')('agent-memory-guide'), or "
       "tessel_page_read(op='get')()",
       {"tessel_doc_get", "tessel_page_get"}},
  };
  const DisplayFn disp = compact_disp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the expected list holds that row's lookups alone.
    std::vector<std::string> asked;
    // Records the name, then passes it on to the real function, so one run checks both the output
    // and the lookups. The view is copied into a string because it need not stay valid after the
    // call.
    const DisplayFn spy = [&](std::string_view n) {
      asked.emplace_back(n);
      return disp(n);
    };
    EXPECT_EQ(respell_text(c.in, spy), c.out);
    // Names are expected in text order with repeats, so a name that occurs twice has to be looked
    // up twice.
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(RespellTool, RespellsDescriptionsAtAnyDepthAndNothingElse) {
  // Tool names are put in the title, enum, default and annotations too, so that a rewrite outside
  // descriptions breaks the comparison. The first property is itself called description: its value
  // is a schema and not a text, so it has to be walked, and the text inside it rewritten.
  // Descriptions that are a number or null must pass through untouched.
  const SurfaceTool st{
      .name = "tessel_search",
      .title = "See tessel_page_get",
      .description = "Then tessel_page_get.",
      .input_schema =
          {{"type", "object"},
           {"properties",
            {{"description", {{"type", "string"}, {"description", "Like tessel_page_list."}}},
             {"id",
              {{"title", "tessel_page_get"},
               {"enum", {"tessel_page_get"}},
               {"default", "tessel_page_get"},
               {"description", "From tessel_page_list."}}},
             {"n", {{"description", 5}}},
             {"z", {{"description", nullptr}}},
             {"items", {{"anyOf", {{{"description", "tessel_page_get"}}, "tessel_page_get"}}}}}}},
      .annotations = {{"title", "tessel_page_get"}},
      .members = {"tessel_search"},
      .ops = {},
      .writes = true};
  const SurfaceTool before = st;
  // Starts from a full copy and changes just the four texts that should differ, so the comparison
  // covers the remaining fields as well.
  SurfaceTool expected = st;
  expected.description = "Then tessel_page_read(op='get').";
  expected.input_schema["properties"]["description"]["description"] =
      "Like tessel_page_read(op='list').";
  expected.input_schema["properties"]["id"]["description"] = "From tessel_page_read(op='list').";
  // The list is walked, but only the description inside its first element changes; the bare text
  // beside it is the same name and stays.
  expected.input_schema["properties"]["items"]["anyOf"][0]["description"] =
      "tessel_page_read(op='get')";
  EXPECT_EQ(detail::respell(st, compact_disp()), expected);
  EXPECT_EQ(st, before);
}

// The marker names tessel_doc_get, so it has to be rewritten for a surface where that tool is
// shown as an op of tessel_docs_read. SHOWN_MARKER is the same text after that one replacement.
const std::string MARKER = "\u2026 [truncated \u2014 read tessel_doc_get('notes') for the rest]";
const std::string SHOWN_MARKER =
    "\u2026 [truncated \u2014 read tessel_docs_read(op='get')('notes') for the rest]";

TEST(RespellGuidance, RespellsGuidanceAndKeepsContent) {
  struct Case {
    std::string_view name;
    Json in;
    Json out;
  };
  // What happens to a text depends on the key it sits under. Guidance keys such as hint, warning,
  // error and setup are rewritten in full. Under body only the marker changes, so a tool name
  // before it stays as saved. A mapping under a guidance key has its direct texts rewritten,
  // except duplicates, which holds document names; lists and mappings inside it are left alone. A
  // list under such a key is walked at any depth. Content keys such as nodes and answer are not
  // entered, and docs is entered for its mappings but not for its texts.
  const Case cases[] = {
      {"a text alone", "use tessel_page_get", "use tessel_page_read(op='get')"},
      {"top-level list of texts", {"tessel_page_get", "x"}, {"tessel_page_read(op='get')", "x"}},
      {"empty list, empty mapping, scalars",
       {Json::array(), Json::object(), 1, 2.5, true, nullptr},
       {Json::array(), Json::object(), 1, 2.5, true, nullptr}},
      {"warning respelled, title kept",
       {{"title", "tessel_page_get"}, {"warning", "call tessel_page_get"}},
       {{"title", "tessel_page_get"}, {"warning", "call tessel_page_read(op='get')"}}},
      {"body keeps names, marker rewritten twice",
       {{"body", "see tessel_page_get " + MARKER + MARKER}},
       {{"body", "see tessel_page_get " + SHOWN_MARKER + SHOWN_MARKER}}},
      {"body without marker", {{"body", "see tessel_page_get"}}, {{"body", "see tessel_page_get"}}},
      {"body as list or mapping kept",
       {{"body", {MARKER}}, {"x", {{"body", {{"a", MARKER}}}}}},
       {{"body", {MARKER}}, {"x", {{"body", {{"a", MARKER}}}}}}},
      {"marker only under body",
       {{"text", MARKER}, {"answer", {{"body", MARKER}}}},
       {{"text", MARKER}, {"answer", {{"body", MARKER}}}}},
      {"docs: mappings walked, texts kept",
       {{"docs",
         {{{"body", MARKER}, {"hint", "tessel_page_get"}, {"text", "tessel_page_get"}},
          "tessel_page_get",
          {"tessel_page_get"}}}},
       {{"docs",
         {{{"body", SHOWN_MARKER},
           {"hint", "tessel_page_read(op='get')"},
           {"text", "tessel_page_get"}},
          "tessel_page_get",
          {"tessel_page_get"}}}}},
      {"other content keys not walked",
       {{"nodes", {{{"note", "tessel_page_get"}}}},
        {"candidates", {{{"note", "tessel_page_get"}}}}},
       {{"nodes", {{{"note", "tessel_page_get"}}}},
        {"candidates", {{{"note", "tessel_page_get"}}}}}},
      {"guidance mapping one level deep",
       {{"_notes",
         {{"hint", "tessel_page_get"},
          {"args", {"tessel_page_get"}},
          {"n", 3},
          {"deep", {{"hint", "tessel_page_get"}}}}}},
       {{"_notes",
         {{"hint", "tessel_page_read(op='get')"},
          {"args", {"tessel_page_get"}},
          {"n", 3},
          {"deep", {{"hint", "tessel_page_get"}}}}}}},
      {"guidance list walked in full",
       {{"notes", {"tessel_page_get", {"tessel_page_list"}}}},
       {{"notes", {"tessel_page_read(op='get')", {"tessel_page_read(op='list')"}}}}},
      {"next_call kept as mapping and as text",
       {{"next_call", {{"tool", "tessel_page_get"}}}, {"x", {{"next_call", "tessel_page_get"}}}},
       {{"next_call", {{"tool", "tessel_page_get"}}}, {"x", {{"next_call", "tessel_page_get"}}}}},
      {"next_call as list walked",
       {{"next_call", {"tessel_page_get"}}},
       {{"next_call", {"tessel_page_read(op='get')"}}}},
      {"error text and error mapping",
       {{"error", "no: tessel_page_get"},
        {"x", {{"error", {{"message", "tessel_page_get"}, {"code", 4}}}}}},
       {{"error", "no: tessel_page_read(op='get')"},
        {"x", {{"error", {{"message", "tessel_page_read(op='get')"}, {"code", 4}}}}}}},
      {"nested result walked; sentinel kept",
       {{"result",
         {{"detail", "__tessel_sync__ tessel_page_list"}, {"blocks", {"tessel_page_get"}}}}},
       {{"result",
         {{"detail", "__tessel_sync__ tessel_page_read(op='list')"},
          {"blocks", {"tessel_page_get"}}}}}},
      {"texts under other keys kept",
       {{"op", "tessel_page_get"}, {"page_id", "tessel_page_get"}},
       {{"op", "tessel_page_get"}, {"page_id", "tessel_page_get"}}},
      {"keys are case-sensitive",
       {{"Body", MARKER}, {"Note", "tessel_page_get"}},
       {{"Body", MARKER}, {"Note", "tessel_page_get"}}},
      {"doc names as saved: the digest's instructions and the dropped duplicates",
       {{"standing_docs",
         {{"instructions", {"tessel_doc_get-tips"}},
          {"notes", {{"duplicates", "tessel_doc_get-tips"}, {"budget", "tessel_doc_get"}}}}},
        {"instructions", {{{"name", "tessel_doc_get-tips"}, {"body", MARKER}}}},
        {"duplicates", "tessel_doc_get"}},
       {{"standing_docs",
         {{"instructions", {"tessel_doc_get-tips"}},
          {"notes",
           {{"duplicates", "tessel_doc_get-tips"}, {"budget", "tessel_docs_read(op='get')"}}}}},
        {"instructions", {{{"name", "tessel_doc_get-tips"}, {"body", SHOWN_MARKER}}}},
        {"duplicates", "tessel_doc_get"}}},
      {"setup and the digest's more are guidance",
       {{"setup", "call tessel_doc_get"}, {"more", {{"docs", "2 more: tessel_page_list"}}}},
       {{"setup", "call tessel_docs_read(op='get')"},
        {"more", {{"docs", "2 more: tessel_page_read(op='list')"}}}}},
  };
  const DisplayFn disp = compact_disp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that respell_guidance returns a new value and leaves its input unchanged.
    const Json before = c.in;
    const Json out = respell_guidance(c.in, disp);
    EXPECT_EQ(out, c.out);
    // Comparing the serialised texts catches differences that equality of values may let through.
    EXPECT_EQ(out.dump(), c.out.dump());  // key order too
    EXPECT_EQ(c.in, before);
  }
}

TEST(RespellGuidance, LeavesTheMarkerWhenTheDocToolIsNotAFamilyMember) {
  // With no families the display function returns each name as it is, so the marker and the hint
  // both come out unchanged and the result equals the input.
  const DisplayFn disp = display_name({});
  const Json in = {{"body", MARKER}, {"hint", "tessel_page_get"}};
  EXPECT_EQ(respell_guidance(in, disp), in);
}

}  // namespace
}  // namespace tessel::surfaces
