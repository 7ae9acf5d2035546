/*
 * Checks instruction texts and prompt renderings by exact comparison, with golden files holding
 * the long texts and string literals the short ones. The instruction tests then look at structure:
 * separators, line positions and the set of tool names each text mentions. The prompt tests go
 * from the table that PROMPTS returns to render_prompt, first over whole renderings, then over
 * single argument values, quoting and unknown names. Golden files are read at run time below
 * TESSEL_TESTDATA, so a changed wording needs its file changed as well. The tests share no mutable
 * state and can run in any order.
 */
#include "prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/tool_names.hpp"

namespace tessel::prompts {
namespace {

// Binary mode keeps line feeds and UTF-8 bytes as stored, which the exact comparisons rely on. A
// file that cannot be opened is reported by name without ending the test; the result is then
// empty, so the comparison with a real text fails too.
std::string golden(const std::string& file) {
  std::ifstream in(std::string(TESSEL_TESTDATA) + "/prompts/" + file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every tool-name match of the text (sentinel keys included), once each.
NameSet matches(std::string_view text) {
  NameSet out;
  for (const auto& m : core::scan_tool_matches(text)) out.emplace(m.text);
  return out;
}

// Removes the piece and divides the lost bytes by its length, which counts occurrences that do not
// overlap: for "a\n\nb" and "\n\n" the size falls from 4 to 2, and 2 / 2 is 1. The piece must not
// be empty, as its size is the divisor.
std::size_t count(std::string_view text, std::string_view piece) {
  return (text.size() - core::replace_all(text, piece, "").size()) / piece.size();
}

// These wordings are matched byte for byte, em dashes included. ServerTextShape wants each of them
// once in the server text, in one particular paragraph, and nowhere in the lean text.
constexpr std::string_view S1 =
    "At session start, call tessel_docs_refresh and follow what comes back:";
constexpr std::string_view S2 =
    "Save in the other direction too, DURING the session rather than when asked: when the user "
    "states a lasting convention or preference, tessel_doc_save it";
constexpr std::string_view S3 =
    "when you learn something worth keeping — a fix that worked, a gotcha, a failed approach — "
    "tessel_learn it (append-only, dated).";

TEST(InstructionTexts, MatchTheirGoldenFiles) {
  EXPECT_EQ(SERVER_INSTRUCTIONS, golden("server_instructions.txt"));
  EXPECT_EQ(SERVER_INSTRUCTIONS_LEAN, golden("server_instructions_lean.txt"));
  EXPECT_EQ(HOST_INSTRUCTIONS, golden("host_instructions.txt"));
}

TEST(InstructionTexts, ServerTextShape) {
  EXPECT_EQ(core::strip(SERVER_INSTRUCTIONS), SERVER_INSTRUCTIONS);
  EXPECT_EQ(count(SERVER_INSTRUCTIONS, "\n"), 16u);  // eight "\n\n" separators and nothing else
  // Eight pairs use up all sixteen line feeds counted above, so no single line break is left over
  // and the text falls into nine pieces.
  EXPECT_EQ(count(SERVER_INSTRUCTIONS, "\n\n"), 8u);
  EXPECT_EQ(count(SERVER_INSTRUCTIONS,
                  "{\"__tessel_sync__\":1,\"page_id\":\"<id>\",\"block_id\":\"<id>\"}"),
            1u);
  for (std::string_view text : {SERVER_INSTRUCTIONS, SERVER_INSTRUCTIONS_LEAN, HOST_INSTRUCTIONS}) {
    EXPECT_EQ(count(text, "—"), count(text, " — ")) << "an em dash without a blank on each side";
  }
  // Index 7 is the eighth of the nine pieces; at throws if there are fewer instead of reading past
  // the end. One hit in the whole text and one in this piece together show that a wording stands
  // nowhere else.
  const std::string standing_docs = core::split_on(SERVER_INSTRUCTIONS, "\n\n").at(7);
  for (std::string_view s : {S1, S2, S3}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(count(SERVER_INSTRUCTIONS, s), 1u);
    EXPECT_EQ(count(standing_docs, s), 1u);
    EXPECT_EQ(count(SERVER_INSTRUCTIONS_LEAN, s), 0u);
  }
}

TEST(InstructionTexts, NameTheirTools) {
  // The sets are compared whole, so a newly mentioned tool fails just as a dropped one does.
  // tessel_sync__ is what the scan finds inside the key __tessel_sync__ of the JSON example,
  // without its leading underscores.
  const NameSet server{
      "tessel_answer",       "tessel_canvas_use",  "tessel_context",      "tessel_doc_get",
      "tessel_doc_save",     "tessel_docs_export", "tessel_docs_refresh", "tessel_enumerate",
      "tessel_learn",        "tessel_page_append", "tessel_page_create",  "tessel_page_export",
      "tessel_page_get",     "tessel_page_import", "tessel_page_insert",  "tessel_page_move",
      "tessel_page_removed", "tessel_page_rename", "tessel_page_restore", "tessel_page_update",
      "tessel_page_write",   "tessel_search",      "tessel_sync__"};
  EXPECT_EQ(matches(SERVER_INSTRUCTIONS), server);
  EXPECT_EQ(count(SERVER_INSTRUCTIONS, "tessel_sync__"), 1u);
  EXPECT_EQ(matches(SERVER_INSTRUCTIONS_LEAN),
            (NameSet{"tessel_answer", "tessel_context", "tessel_learn", "tessel_remember",
                     "tessel_search", "tessel_usage"}));
  EXPECT_EQ(matches(HOST_INSTRUCTIONS),
            (NameSet{"tessel_answer", "tessel_doc_get", "tessel_doc_save", "tessel_docs_export",
                     "tessel_docs_refresh", "tessel_learn", "tessel_remember", "tessel_search"}));
}

TEST(InstructionTexts, LeanAndHostShape) {
  EXPECT_EQ(SERVER_INSTRUCTIONS_LEAN.find('\n'), std::string_view::npos);
  EXPECT_EQ(core::strip(SERVER_INSTRUCTIONS_LEAN), SERVER_INSTRUCTIONS_LEAN);

  EXPECT_FALSE(core::ends_with(HOST_INSTRUCTIONS, "\n"));
  const auto lines = core::split_lines(HOST_INSTRUCTIONS);
  // The checks below address lines by index, so a wrong count has to end the test here; EXPECT_EQ
  // would go on and could read past the end.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "## Tessel — your memory (standing instructions)");
  EXPECT_EQ(lines[22],
            "When unsure how any of this works: `tessel_doc_get('agent-memory-guide')`.");
  for (std::size_t i : {1u, 4u, 21u}) EXPECT_EQ(lines[i], "") << "line " << i + 1;
  EXPECT_TRUE(core::starts_with(lines[2], "Tessel is connected via MCP."));
  // Six bullets on lines 6 to 21, continuation lines indented by two blanks.
  std::size_t bullets = 0;
  for (std::size_t i = 5; i <= 20; ++i) {
    SCOPED_TRACE(lines[i]);
    if (core::starts_with(lines[i], "- ")) {
      ++bullets;
    } else {
      // The prefix test comes first because it guarantees two characters, so index 2 is at worst
      // the string's terminator. Refusing a third blank keeps the indent at exactly two.
      EXPECT_TRUE(core::starts_with(lines[i], "  ") && lines[i][2] != ' ');
    }
  }
  EXPECT_EQ(bullets, 6u);
  EXPECT_TRUE(core::starts_with(lines[5], "- SESSION START:"));
}

// Expected values of one PROMPTS entry. The render member is left out because the table test only
// compares it with null; what it writes is checked by the rendering tests.
struct PromptRow {
  std::string_view name;
  std::string_view description;
  std::vector<PromptArg> arguments;
};

TEST(Prompts, TableInOfferOrder) {
  // Order counts, since rows are compared by index. The trailing bool of an argument belongs to
  // the table but does not stop a rendering: tessel_new_page has true for topic and still renders
  // without arguments further down.
  const std::vector<PromptRow> want{
      {"tessel_memory_setup",
       "Interview the user and save their conventions as agent memory (docs/skills).",
       {{"focus", "What to emphasize (optional — e.g. 'code review habits')", false}}},
      {"tessel_new_page",
       "Turn a topic or some material into a well-structured Tessel page (document).",
       {{"topic", "What the page is about", true},
        {"audience", "Who it's for (optional — shapes tone/depth)", false},
        {"notes", "Raw material to build from (optional)", false}}},
      {"tessel_dashboard",
       "Build a LIVE dashboard (a canvas of view-cards over the graph) for a project or topic.",
       {{"topic", "The project or topic to build a dashboard for", true},
        {"focus", "What to emphasize (optional)", false}}},
      {"tessel_save_skill",
       "Save a reusable procedure as an agent SKILL (loaded by trigger in future sessions).",
       {{"name", "Slug name for the skill (a-z 0-9 - _ .)", true},
        {"procedure",
         "The procedure to save (optional — else reconstruct from the conversation and confirm)",
         false},
        {"when_to_use",
         "One-line trigger for when future agents should load it (optional — else the agent "
         "writes it)",
         false}}},
      {"tessel_meeting_notes",
       "Turn raw meeting notes into a structured page (summary, decisions, checkable actions).",
       {{"notes", "The raw meeting notes", false},
        {"title", "What the meeting was (optional)", false}}},
  };
  const auto& prompts = PROMPTS();
  ASSERT_EQ(prompts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(prompts[i].name, want[i].name);
    EXPECT_EQ(prompts[i].description, want[i].description);
    EXPECT_EQ(prompts[i].arguments, want[i].arguments);
    EXPECT_NE(prompts[i].render, nullptr);
  }
  // Compares addresses, not contents: a second call has to hand out the same table instead of a
  // fresh copy.
  EXPECT_EQ(&PROMPTS(), &prompts);
}

// Each prompt with no arguments and with every argument; the "all" values carry
// blanks and line feeds around them (trimmed) and inside notes and procedures (kept).
struct RenderCase {
  std::string_view name;
  Json all;
  NameSet tools_none;  // tool names of the rendering without arguments
  NameSet tools_all;   // ... and with every argument given
};

TEST(Prompts, RenderWithoutAndWithEveryArgument) {
  // tessel_new_page is the one case whose two sets differ: with all its arguments given, the text
  // no longer mentions tessel_search and tessel_enumerate.
  const NameSet page_create{"tessel_page_create"};
  const NameSet page_read{"tessel_enumerate", "tessel_page_create", "tessel_search"};
  const NameSet memory{"tessel_doc_save", "tessel_docs_export", "tessel_docs_refresh",
                       "tessel_learn"};
  const NameSet skill{"tessel_doc_get", "tessel_doc_save", "tessel_learn"};
  const std::vector<RenderCase> cases{
      {"tessel_memory_setup", {{"focus", "  code review habits \n"}}, memory, memory},
      {"tessel_new_page",
       {{"topic", " Q3 launch plan "},
        {"audience", "the leadership team"},
        {"notes", "- kickoff on 2 Sept\n- budget approved\n"}},
       page_read,
       page_create},
      {"tessel_dashboard",
       {{"topic", "Project Atlas"}, {"focus", "open risks"}},
       page_read,
       page_read},
      {"tessel_save_skill",
       {{"name", "release-checklist"},
        {"procedure", "1. bump the version\n2. tag the release"},
        {"when_to_use", "before cutting a release"}},
       skill,
       skill},
      {"tessel_meeting_notes",
       {{"notes", "Alice: ship Friday\nBob: needs review"}, {"title", "Weekly sync"}},
       page_create,
       page_create},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string none = golden(std::string(c.name) + ".none.txt");
    // No arguments, an empty object, an array and a bare string have to give the same text. The
    // string "topic" shows that a value is not mistaken for a key.
    EXPECT_EQ(render_prompt(c.name), none);
    EXPECT_EQ(render_prompt(c.name, Json::object()), none);
    EXPECT_EQ(render_prompt(c.name, Json::array({"x"})), none);  // not a mapping
    EXPECT_EQ(render_prompt(c.name, "topic"), none);
    EXPECT_EQ(render_prompt(c.name, c.all), golden(std::string(c.name) + ".all.txt"));
    // Checked apart from the golden files, so that updating those cannot bring in another tool
    // name unnoticed.
    EXPECT_EQ(matches(render_prompt(c.name)), c.tools_none);
    EXPECT_EQ(matches(render_prompt(c.name, c.all)), c.tools_all);
  }
}

TEST(Prompts, ArgumentValuesAsRead) {
  const std::string none = golden("tessel_dashboard.none.txt");
  // Keeps the first blank line and all that follows it, so a case spells out only the opening
  // paragraph and still compares the whole rendering. Arguments may therefore change nothing below
  // that paragraph. Without a blank line in the golden file, find gives npos and substr throws.
  const std::string paragraph = none.substr(none.find("\n\n"));
  struct Case {
    std::string_view name;
    Json args;
    std::string head;
  };
  // Null and blank values fall back to the wording for a missing topic, and without a focus the
  // Emphasize sentence is left out. Other values go in as text and the template adds its own full
  // stop, which is why "Atlas." ends in two. Keys match by exact case, and trimming reaches beyond
  // ASCII to U+00A0 and U+3000.
  const std::vector<Case> cases{
      {"null value is missing",
       {{"topic", nullptr}},
       "Build a LIVE dashboard in Tessel for: the project or topic the user named."},
      {"blank value is missing",
       {{"topic", " \t\n"}, {"focus", ""}},
       "Build a LIVE dashboard in Tessel for: the project or topic the user named."},
      {"number as its text form",
       {{"topic", 5}, {"focus", 2.5}},
       "Build a LIVE dashboard in Tessel for: 5. Emphasize: 2.5."},
      {"full stop doubled", {{"topic", "Atlas."}}, "Build a LIVE dashboard in Tessel for: Atlas.."},
      {"unread keys ignored",
       {{"Topic", "Atlas"}, {"name", "x"}},
       "Build a LIVE dashboard in Tessel for: the project or topic the user named."},
      {"non-breaking space trimmed",
       {{"topic", "\u00a0Atlas\u3000"}},
       "Build a LIVE dashboard in Tessel for: Atlas."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_prompt("tessel_dashboard", c.args), c.head + paragraph);
  }
}

// The trigger is trimmed, then quoted: in single quotes by default, in double quotes when it holds
// a single quote but no double one, and in single quotes with the inner one escaped when it holds
// both. A line feed becomes a backslash and an n, which keeps the trigger on one line.
TEST(Prompts, SaveSkillQuotesTheTriggerLine) {
  const std::string head =
      "Save a reusable SKILL into Tessel's agent docs, named: a short slug you choose (a-z 0-9 - "
      "_ .).\n\nCall tessel_doc_save with kind='skill', a when_to_use trigger line, and a markdown "
      "body a future session can follow cold: what the skill is for, the steps in order, the "
      "checks that prove it worked, and the mistakes it exists to prevent.";
  const std::string tail =
      " If a skill with this name already exists, tessel_doc_get it first and revise against the "
      "current body (passing updated_at as expected_updated_at) instead of overwriting from "
      "memory. Keep it a procedure, not a changelog — worked examples belong in a learnings doc "
      "via tessel_learn.\n\nAsk the user for the procedure if it isn't clear from the "
      "conversation — or reconstruct it from what was just done together, and confirm it with "
      "them.";
  struct Case {
    std::string_view name;
    std::string value;
    std::string quoted;
  };
  const std::vector<Case> cases{
      {"plain", "  before fixing any bug\n", "'before fixing any bug'"},
      {"single quote", "when it's late", "\"when it's late\""},
      {"both quotes", "it's \"done\"", "'it\\'s \"done\"'"},
      {"inner line feed", "first\nsecond", "'first\\nsecond'"},
      {"backslash", "a\\b", "'a\\\\b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the trigger is given, so head and tail carry the wordings for a missing name and
    // procedure, and the trigger sentence goes between them.
    EXPECT_EQ(render_prompt("tessel_save_skill", {{"when_to_use", c.value}}),
              head + " Use this exact trigger line: " + c.quoted + "." + tail);
  }
}

TEST(Prompts, UnknownNameRaisesLookupError) {
  // The known names are listed alphabetically, whereas PROMPTS starts with tessel_memory_setup.
  const std::string known =
      "; known: ['tessel_dashboard', 'tessel_meeting_notes', 'tessel_memory_setup', "
      "'tessel_new_page', 'tessel_save_skill']";
  struct Case {
    std::string_view name;
    std::string prompt;
    std::string message;
  };
  // A name has to match exactly; neither case nor a leading blank is forgiven. The rejected name
  // is quoted like the trigger line above, so it's appears in double quotes.
  const std::vector<Case> cases{
      {"unknown", "bogus", "unknown prompt 'bogus'" + known},
      {"case differs", "Tessel_New_Page", "unknown prompt 'Tessel_New_Page'" + known},
      {"surrounding blank", " tessel_new_page", "unknown prompt ' tessel_new_page'" + known},
      {"empty", "", "unknown prompt ''" + known},
      {"quote inside", "it's", "unknown prompt \"it's\"" + known},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand because the message is compared as well. ADD_FAILURE lets the loop go on to
    // the next case, while an exception of another type leaves the loop and fails the test.
    try {
      render_prompt(c.prompt, {{"topic", "x"}});
      ADD_FAILURE() << "no error";
    } catch (const LookupError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace tessel::prompts
