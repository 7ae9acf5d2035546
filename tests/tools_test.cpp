/*
 * Checks the tool registry, the generated help text of one tool and the filter that picks which
 * tools are shown. Hand-written tables of names, families and flags stand at the top as the
 * expected side. The tests walk TOOLS() and BY_NAME() against them in both directions, so a tool
 * that is added, dropped or reflagged on one side alone fails. The grammar tests cut a section out
 * of the tessel_page_create description and search it for required forms and lexicon words. The
 * last test runs visible_tools() over option sets and compares names, order and record identity.
 */
#include "tools/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "lexicon/lexicon.hpp"

namespace tessel::tools {
namespace {

// Order matters here: the registry is compared with this list as a vector, and the filter cases
// reuse it as the full result. A new tool needs its name at the matching position, plus entries in
// the tables below that apply to it.
const std::vector<std::string> CATALOGUE = {
    "tessel_answer",       "tessel_context",      "tessel_search",        "tessel_enumerate",
    "tessel_remember",     "tessel_learn",        "tessel_usage",         "tessel_ingest_file",
    "tessel_neighborhood", "tessel_subgraph",     "tessel_backlinks",     "tessel_enrich",
    "tessel_resolve",      "tessel_page_list",    "tessel_page_get",      "tessel_page_removed",
    "tessel_page_create",  "tessel_page_append",  "tessel_page_update",   "tessel_page_insert",
    "tessel_page_move",    "tessel_page_rename",  "tessel_page_meta",     "tessel_page_restore",
    "tessel_page_write",   "tessel_page_delete",  "tessel_canvas_list",   "tessel_canvas_current",
    "tessel_canvas_use",   "tessel_canvas_clear", "tessel_canvas_delete", "tessel_docs_refresh",
    "tessel_doc_list",     "tessel_doc_get",      "tessel_doc_save",      "tessel_doc_delete",
    "tessel_docs_export",  "tessel_page_export",  "tessel_page_import",
};

// Member tool -> (op, family) as the compact profile folds them.
const std::map<std::string, std::pair<std::string, std::string>> OPS = {
    {"tessel_neighborhood", {"neighborhood", "graph"}},
    {"tessel_subgraph", {"subgraph", "graph"}},
    {"tessel_backlinks", {"backlinks", "graph"}},
    {"tessel_enrich", {"enrich", "maintain"}},
    {"tessel_resolve", {"resolve", "maintain"}},
    {"tessel_page_list", {"list", "page_read"}},
    {"tessel_page_get", {"get", "page_read"}},
    {"tessel_page_removed", {"removed", "page_read"}},
    {"tessel_page_create", {"create", "page_edit"}},
    {"tessel_page_append", {"append", "page_edit"}},
    {"tessel_page_update", {"update", "page_edit"}},
    {"tessel_page_insert", {"insert", "page_edit"}},
    {"tessel_page_move", {"move", "page_edit"}},
    {"tessel_page_rename", {"rename", "page_edit"}},
    {"tessel_page_meta", {"meta", "page_edit"}},
    {"tessel_page_restore", {"restore", "page_edit"}},
    {"tessel_canvas_list", {"list", "canvas_read"}},
    {"tessel_canvas_current", {"current", "canvas_read"}},
    {"tessel_canvas_use", {"use", "canvas_read"}},
    {"tessel_canvas_clear", {"clear", "canvas_erase"}},
    {"tessel_canvas_delete", {"delete", "canvas_erase"}},
    {"tessel_docs_refresh", {"refresh", "docs_read"}},
    {"tessel_doc_list", {"list", "docs_read"}},
    {"tessel_doc_get", {"get", "docs_read"}},
};
// Compared as a set, so the order of these names is free, but a family without a tool in the
// registry fails just as an unlisted one does.
const std::vector<std::string> FAMILIES = {"graph",       "maintain",     "page_read", "page_edit",
                                           "canvas_read", "canvas_erase", "docs_read"};

// Membership must equal the writes flag exactly: a listed tool without the flag fails, and so does
// a flagged tool missing here. The export tools count as writers too.
const NameSet WRITERS = {
    "tessel_remember",      "tessel_learn",       "tessel_ingest_file", "tessel_enrich",
    "tessel_resolve",       "tessel_page_create", "tessel_page_append", "tessel_page_update",
    "tessel_page_insert",   "tessel_page_move",   "tessel_page_rename", "tessel_page_meta",
    "tessel_page_restore",  "tessel_page_write",  "tessel_page_delete", "tessel_canvas_clear",
    "tessel_canvas_delete", "tessel_doc_save",    "tessel_doc_delete",  "tessel_docs_export",
    "tessel_page_export",   "tessel_page_import"};
// Must match the docs_tool flag both ways; the same flag also decides how the description of the
// canvas property has to begin.
const NameSet DOCS_TOOLS = {"tessel_learn",      "tessel_docs_refresh", "tessel_doc_list",
                            "tessel_doc_get",    "tessel_doc_save",     "tessel_doc_delete",
                            "tessel_docs_export"};
// The tools that address no canvas.
const NameSet CANVAS_FREE = {"tessel_usage", "tessel_canvas_list", "tessel_canvas_current",
                             "tessel_canvas_use"};

// The two markers bound the grammar inside the description. The start marker is a prefix of the
// first section heading, "• DIAGRAM/CHART", so the cut includes that heading; the text of the end
// marker is left out.
constexpr std::string_view GRAMMAR_START = "• DIAGRAM";
constexpr std::string_view GRAMMAR_END = "Returns {page_id, title, blocks_written";

std::vector<std::string> names(const std::vector<const Tool*>& tools) {
  std::vector<std::string> out;
  for (const Tool* t : tools) out.push_back(t->name);
  return out;
}

// Builds an expected list by dropping tools from the registry in its own order, so a filter that
// reorders its result does not match. The predicate returns true for a tool to leave out.
std::vector<std::string> catalogue_without(const std::function<bool(const Tool&)>& hidden) {
  std::vector<std::string> out;
  for (const Tool& t : TOOLS()) {
    if (!hidden(t)) out.push_back(t.name);
  }
  return out;
}

const std::string& page_create() { return BY_NAME().at("tessel_page_create")->description; }

// Relies on both markers being present with the first end marker after the start marker. Without a
// start marker substr throws std::out_of_range; the marker test below checks these conditions on
// their own.
std::string grammar() {
  const std::string& d = page_create();
  const auto start = d.find(GRAMMAR_START);
  return d.substr(start, d.find(GRAMMAR_END) - start);
}

TEST(Registry, HoldsTheCatalogueInOrderUnderValidUniqueNames) {
  std::vector<std::string> got;
  for (const Tool& t : TOOLS()) got.push_back(t.name);
  EXPECT_EQ(got, CATALOGUE);
  const core::Regex name_re("tessel_[a-z_]+");
  for (const Tool& t : TOOLS()) {
    SCOPED_TRACE(t.name);
    // Comparing the matched text with the name makes the pattern cover the whole name: for
    // "tessel_Page" a match could give at most "tessel_", which differs.
    const auto m = name_re.match(t.name);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, t.name);
    // The character class admits underscores, so the pattern alone would let a name end in two of
    // them.
    EXPECT_FALSE(core::ends_with(t.name, "__"));
  }
  // A set drops repeats, so equal sizes prove that no name occurs twice.
  EXPECT_EQ(NameSet(got.begin(), got.end()).size(), got.size());
}

TEST(Registry, ByNameHoldsEveryRecordUnderItsName) {
  // Equal sizes together with the lookups below rule out extra keys in the map.
  EXPECT_EQ(BY_NAME().size(), TOOLS().size());
  for (const Tool& t : TOOLS()) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(BY_NAME().contains(t.name));
    // Compares addresses, not contents: the map has to point at the record inside TOOLS(), not at
    // a copy.
    EXPECT_EQ(BY_NAME().at(t.name), &t);
  }
}

TEST(Registry, FamiliesAndOpsFollowTheCompactTable) {
  std::map<std::string, std::set<std::string>> ops_by_family;
  for (const Tool& t : TOOLS()) {
    SCOPED_TRACE(t.name);
    const auto it = OPS.find(t.name);
    // Tools outside the compact table must carry no family at all, rather than an empty string.
    if (it == OPS.end()) {
      EXPECT_EQ(t.family, std::nullopt);
      continue;
    }
    EXPECT_EQ(t.family, it->second.second);
    // Ops need to be unique only inside one family: "list" appears under page_read, canvas_read
    // and docs_read, yet a second "list" in page_read would make insert report false.
    EXPECT_TRUE(ops_by_family[it->second.second].insert(it->second.first).second)
        << "op repeated within its family";
  }
  std::vector<std::string> families;
  for (const auto& [family, ops] : ops_by_family) families.push_back(family);
  EXPECT_EQ(NameSet(families.begin(), families.end()), NameSet(FAMILIES.begin(), FAMILIES.end()));
  EXPECT_EQ(BY_NAME().at("tessel_page_write")->family, std::nullopt);
}

TEST(Registry, FlagsAndAnnotationsTellTheTruth) {
  for (const Tool& t : TOOLS()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.writes, WRITERS.contains(t.name));
    EXPECT_EQ(t.docs_tool, DOCS_TOOLS.contains(t.name));
    EXPECT_FALSE(t.title.empty());
    ASSERT_TRUE(t.annotations.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.annotations.items()) keys.push_back(k);
    // A vector comparison, so the order of the keys counts as well as their presence; with keys
    // sorted by name, "title" would come last and this would fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "readOnlyHint", "destructiveHint",
                                              "idempotentHint", "openWorldHint"}));
    EXPECT_EQ(t.annotations["title"], t.title);
    EXPECT_EQ(t.annotations["readOnlyHint"], !t.writes);
    // A tool that only reads must be declared harmless and repeatable. Writers differ among
    // themselves, so just the named ones below have their hints pinned.
    if (!t.writes) {
      EXPECT_EQ(t.annotations["destructiveHint"], false);
      EXPECT_EQ(t.annotations["idempotentHint"], true);
    }
    EXPECT_NE(t.description.find("Returns {"), std::string::npos);
  }
  for (const char* name : {"tessel_page_write", "tessel_page_delete", "tessel_canvas_clear",
                           "tessel_canvas_delete", "tessel_resolve", "tessel_doc_delete"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BY_NAME().at(name)->annotations["destructiveHint"], true);
  }
  // These tools add something new on each call, so they destroy nothing, but repeating a call is
  // not the same as making it once.
  for (const char* name : {"tessel_page_create", "tessel_page_append", "tessel_page_insert",
                           "tessel_remember", "tessel_learn"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BY_NAME().at(name)->annotations["destructiveHint"], false);
    EXPECT_EQ(BY_NAME().at(name)->annotations["idempotentHint"], false);
  }
}

TEST(Registry, SchemasAreObjectsWithDescribedPropertiesAndHonestRequiredLists) {
  for (const Tool& t : TOOLS()) {
    SCOPED_TRACE(t.name);
    const Json& s = t.input_schema;
    EXPECT_EQ(s["type"], "object");
    ASSERT_TRUE(s["properties"].is_object());
    for (const auto& [name, prop] : s["properties"].items()) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(prop.contains("description"));
      EXPECT_TRUE(prop["description"].is_string());
      EXPECT_FALSE(prop["description"].get<std::string>().empty());
      EXPECT_TRUE(prop.contains("type"));
    }
    ASSERT_TRUE(s["required"].is_array());
    // Each required name must also be a declared property, or a caller would be told to send an
    // argument the schema does not describe.
    for (const auto& r : s["required"]) {
      SCOPED_TRACE(r.dump());
      EXPECT_TRUE(s["properties"].contains(r.get<std::string>()));
    }
    // An equality of two booleans, so it fails both when a tool lacks its canvas property and when
    // a canvas-free tool offers one.
    EXPECT_EQ(s["properties"].contains("canvas"), !CANVAS_FREE.contains(t.name));
    if (s["properties"].contains("canvas")) {
      EXPECT_EQ(s["properties"]["canvas"]["type"], "string");
      // A find result of 0 means the text starts with this phrase. Docs tools must begin so and
      // the others must not.
      EXPECT_EQ(s["properties"]["canvas"]["description"].get<std::string>().find(
                    "Canvas holding the agent docs") == 0,
                t.docs_tool);
      // Where a canvas can be given it stays optional, so it may not appear in the required list.
      EXPECT_FALSE(core::truthy(s["required"]) &&
                   std::find(s["required"].begin(), s["required"].end(), "canvas") !=
                       s["required"].end());
    }
  }
  struct Case {
    const char* tool;
    std::vector<std::string> required;
  };
  // The lists are compared in order, so {"title", "blocks"} does not equal {"blocks", "title"}. An
  // empty list stands for a tool that can be called without arguments.
  const Case cases[] = {
      {"tessel_page_get", {"page_id"}},
      {"tessel_page_create", {"title", "blocks"}},
      {"tessel_page_write", {"page_id", "blocks"}},
      {"tessel_neighborhood", {"node_id", "node_type"}},
      {"tessel_doc_get", {"name"}},
      {"tessel_doc_save", {"name", "kind", "body"}},
      {"tessel_search", {"query"}},
      {"tessel_page_list", {}},
      {"tessel_canvas_clear", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(BY_NAME().at(c.tool)->input_schema["required"].get<std::vector<std::string>>(),
              c.required);
  }
}

TEST(PageCreate, DescriptionIsTheGoldenText) {
  // Binary mode keeps line endings untranslated, so the comparison is byte for byte, a trailing
  // newline included. An intended change to the description, or to lexicon words it is built from,
  // needs the golden file updated too.
  std::ifstream in(std::string(TESSEL_TESTDATA) + "/tools/page_create_description.txt",
                   std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(page_create(), golden.str());
}

TEST(PageCreate, GrammarSitsBetweenTheMarkersWithItsSectionsInOrder) {
  const std::string& d = page_create();
  const auto start = d.find(GRAMMAR_START);
  ASSERT_NE(start, std::string::npos);
  const auto end = d.find(GRAMMAR_END, start);
  ASSERT_NE(end, std::string::npos);
  // The helper above searches for the end marker from the beginning of the text, so an earlier
  // occurrence would spoil its length calculation even though a later one exists.
  EXPECT_EQ(d.find(GRAMMAR_END), end) << "the first end marker must follow the start marker";
  std::size_t at = start;
  for (const char* section :
       {"• DIAGRAM/CHART", "• LIVE VIEW", "• MEDIA", "• ILLUSTRATION", "• INTERACTIVE CONTROLS",
        "• PROGRESS/DATES/BUTTONS", "• INLINE MARKDOWN", "• STYLING", "• MASTHEAD", "• LAYOUT",
        "• BLOCK TYPES"}) {
    SCOPED_TRACE(section);
    const auto pos = d.find(section, at);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_LT(pos, end);
    // Moving one byte past the hit makes each search start after the previous heading, which
    // enforces the order. The first search starts at the marker itself, where the first heading
    // lies.
    at = pos + 1;
  }
  // The start marker may occur only once, so the beginning of the cut is unambiguous.
  EXPECT_EQ(d.find(GRAMMAR_START, start + 1), std::string::npos);
}

TEST(PageCreate, GrammarTeachesThePlainTextForms) {
  const std::string g = grammar();
  // The forms are searched literally. After C++ escaping, the entry with the pipe is four
  // characters: a quote, a backslash, a pipe and a quote.
  for (const char* form : {"[select: A | *B | C]", "[multi: *a | b]", "[progress: 7/10]",
                           "[progress: 45%]", "[date: 2026-09-02]", "[button: Label | template]",
                           "layout={columns:[[<0-based block indices>]]}",
                           R"({"__tessel_sync__":1,"page_id":"<id>","block_id":"<id>"})", "\"\\|\"",
                           "$...$", "$$...$$", "flowchart TD"}) {
    SCOPED_TRACE(form);
    EXPECT_NE(g.find(form), std::string::npos);
  }
}

// The grammar is made from the lexicon: every word the vocabulary lists shows in it.
TEST(PageCreate, GrammarNamesEveryVocabularyWord) {
  const std::string g = grammar();
  std::vector<std::string> words;
  for (const char* key :
       {"colors", "callout_variants", "todo_flags", "covers", "block_types", "legacy_block_types",
        "illustration_sizes", "media_aligns", "media_schemes", "controls", "progress_shapes"}) {
    for (const auto& w : lexicon::VOCAB()[key]) words.push_back(w);
  }
  // Only the alias is collected here, not the type it maps to.
  for (const auto& [alias, type] : lexicon::BLOCK_TYPE_ALIASES()) words.push_back(alias);
  for (const auto& [alias, target] : lexicon::VOCAB()["media_align_aliases"].items()) {
    words.push_back(alias);
  }
  for (const auto& r : lexicon::VOCAB()["illustrations"]) {
    // The closing parenthesis is left off on purpose of the match: a record named "x" with label
    // "Y" is searched as "x (Y", so more text may follow the label inside the brackets.
    words.push_back(r["name"].get<std::string>() + " (" + r["label"].get<std::string>());
    words.push_back(r["hint"]);
  }
  // Limits come from the lexicon and are searched as plain decimal digits, so changing a constant
  // without the grammar following it shows up here.
  for (int limit : {lexicon::CARD_WIDTH_MIN, lexicon::CARD_WIDTH_MAX, lexicon::CARD_HEIGHT_MIN,
                    lexicon::SPACE_MAX, lexicon::ICON_MAX_UTF16}) {
    words.push_back(std::to_string(limit));
  }
  for (const char* key :
       {"media_width_min", "media_width_max", "media_angle_max", "media_nudge_max"}) {
    words.push_back(std::to_string(lexicon::VOCAB()[key].get<int>()));
  }
  for (const auto& w : words) {
    SCOPED_TRACE(w);
    EXPECT_NE(g.find(w), std::string::npos);
  }
}

TEST(VisibleTools, FiltersKeepCatalogueOrder) {
  const auto writes = [](const Tool& t) { return t.writes; };
  const auto not_lean = [](const Tool& t) { return !LEAN_TOOLS().contains(t.name); };
  // The options come last: built before a copied list, their set draws a false
  // -Wmaybe-uninitialized from g++ 12 when the table is destroyed.
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    VisibleOptions options;
  };
  // Of 39 tools 22 write, so the read-only case leaves 17. Lean with read-only leaves four of the
  // six, since tessel_remember and tessel_learn are writers. The unknown name tessel_no_such must
  // be ignored, not rejected. Designated initializers have to follow the declaration order of the
  // fields: readonly, profile, absent.
  const Case cases[] = {
      {"defaults show everything", CATALOGUE, {}},
      {"compact asks on behalf of full", CATALOGUE, {.profile = core::Profile::full}},
      {"compact itself filters nothing", CATALOGUE, {.profile = core::Profile::compact}},
      {"read-only hides every writer", catalogue_without(writes), {.readonly = true}},
      {"lean keeps the six",
       {"tessel_answer", "tessel_context", "tessel_search", "tessel_remember", "tessel_learn",
        "tessel_usage"},
       {.profile = core::Profile::lean}},
      {"lean and read-only",
       {"tessel_answer", "tessel_context", "tessel_search", "tessel_usage"},
       {.readonly = true, .profile = core::Profile::lean}},
      {"absent hides the named tools",
       catalogue_without(
           [](const Tool& t) { return t.name == "tessel_search" || t.name == "tessel_page_get"; }),
       {.absent = {"tessel_search", "tessel_page_get", "tessel_no_such"}}},
      {"lean with absent",
       catalogue_without([&](const Tool& t) { return not_lean(t) || t.name == "tessel_learn"; }),
       {.profile = core::Profile::lean, .absent = {"tessel_learn"}}},
      {"everything absent", {}, {.absent = NameSet(CATALOGUE.begin(), CATALOGUE.end())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto visible = visible_tools(c.options);
    EXPECT_EQ(names(visible), c.expected);
    // The filter must hand out pointers to the registry's own records, so callers see the same
    // object by either route.
    for (const Tool* t : visible) EXPECT_EQ(BY_NAME().at(t->name), t);
  }
}

}  // namespace
}  // namespace tessel::tools
