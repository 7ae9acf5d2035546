// The five prompts: their table, the argument reader and the renderers.
#include "prompts/prompts.hpp"

#include <initializer_list>
#include <map>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"

namespace tessel::prompts {

namespace {

// Raw string literals let this and the three texts below hold quotes, backticks and plain
// parentheses unescaped; only the sequence of closing parenthesis, TXT and double quote ends one.
// Each text has no line feed at either end, so the renderer that inserts it must supply the blank
// lines around it.
constexpr std::string_view STEPS =
    R"TXT(Steps: (1) call tessel_docs_refresh; if docs exist already, go through them with the user rather than start afresh. (2) Hold a short INTERVIEW of the user: the rules every session should keep (code style, review habits, tone, always/never rules), the procedures they repeat, and which canvas belongs to which workstream. (3) Save the answers — each always-on rule as tessel_doc_save kind='doc' pinned=true (keep the pinned set small); each procedure as kind='skill' with a one-line when_to_use trigger; the canvas map as an unpinned doc (e.g. 'canvas-map'). The first save creates the docs canvas and seeds the agent-memory-guide doc: read it, and follow it for all further conventions. (4) Afterwards, log lessons with tessel_learn as they arise, and where repository sync is on (TESSEL_EXPORT_ROOT is set), end with tessel_docs_export so the repository and Tessel agree. Finally, tell the user by name what you saved.)TXT";

// The opening "it" refers to the page named in render_page's first sentence, so this text has to
// come after that sentence.
constexpr std::string_view COMPOSITION =
    R"TXT(Compose it with tessel_page_create: a clear title and an opening heading, then whatever mix of block kinds suits the material — headings, bulleted or numbered lists, callouts for the main points, to-dos for actions, a Markdown table for comparisons. Anything that should follow the user's knowledge as it changes (related people, documents, open items) goes into a LIVE VIEW block rather than fixed text. Decide the structure yourself and report what you built — do not make the user design the page block by block.)TXT";

// "This" again points back, here to the dashboard sentence that render_dashboard puts first. The
// steps are ordered: the graph is searched before views are chosen, because the choice depends on
// what exists.
constexpr std::string_view DASHBOARD =
    R"TXT(This should be a canvas of cards, not a linear document. Steps: (1) look into the graph first with tessel_search and tessel_enumerate to learn what exists and what matters; (2) call tessel_page_create with a title and blocks that are mainly LIVE VIEWS (a table, a board and a calendar over the graph, for example), plus a short heading or callout for context; (3) pass a `layout` of mode:'canvas' with a card per block, laid out as a tidy grid of titled cards. Choose the relevant views yourself, or offer the user two or so layouts and build the one they pick. The views follow the graph as it changes — that is what makes this a dashboard rather than a snapshot.)TXT";

// render_meeting_notes puts this between the title sentence and the raw notes, so its rule against
// invented decisions is read before the notes themselves.
constexpr std::string_view STRUCTURE =
    R"TXT(Structure with tessel_page_create: a title, then headings for Summary, Decisions and Action items, with every action item as a to-do block that can be ticked off and owners where the notes name them. Add a callout for anything urgent or dated. Where the meeting mentions people or projects that Tessel already knows, add a live view that links them. Stay true to what the user meant — add no decision that the notes do not contain.)TXT";

// One argument as the renderers read it: the text form of args[key], trimmed;
// `def` (untrimmed) when args is no object, the key is missing, its value is
// null or the trimmed text is empty. arg({{"n", 5}}, "n") == "5".
std::string arg(const Json& args, std::string_view key, std::string_view def = "") {
  // A list, string or number passed as the whole argument map ends here, which lets the renderers
  // call this without checking the shape first.
  if (!args.is_object()) return std::string(def);
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::string(def);
  // Conversion to text comes before trimming, so numbers and other non-string values take the same
  // path as strings. Only the ends are trimmed; line breaks inside long notes stay.
  std::string value = core::strip(core::text_form(*it));
  return value.empty() ? std::string(def) : value;
}

// Joins the pieces in order with no separator, so callers write every space and line feed
// themselves. The pieces are views: the strings that nested calls return live until the end of the
// full expression, long enough for this loop. Building the list in a variable first and passing it
// later would leave those views dangling.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}

// The optional focus becomes a sentence with its own leading space, so leaving it out leaves no
// gap. With focus "tone" the first paragraph ends "...knowing their conventions. Focus especially
// on: tone." and the steps follow after a blank line.
std::string render_memory_setup(const Json& a) {
  const std::string focus = arg(a, "focus");
  return cat(
      {"Set up Tessel as this user's agent memory — so every future session starts already "
       "knowing their conventions.",
       focus.empty() ? "" : cat({" Focus especially on: ", focus, "."}), "\n\n", STEPS});
}

// Builds opening sentence, composition rules and closing paragraph, in that order. Only the
// closing paragraph depends on notes: given notes are appended as raw material, while without them
// the agent is told to read Tessel first and build from that.
std::string render_page(const Json& a) {
  // The default is a phrase that fits in mid-sentence and has no full stop, because the template
  // adds one: "about: the topic the user named."
  const std::string topic = arg(a, "topic", "the topic the user named");
  const std::string audience = arg(a, "audience");
  const std::string notes = arg(a, "notes");
  return cat({"Build a well-structured Tessel page about: ", topic, ".",
              audience.empty() ? "" : cat({" It's for ", audience, "."}), "\n\n", COMPOSITION,
              notes.empty() ? "\n\nFirst read Tessel for what it already holds on this "
                              "(tessel_search / tessel_enumerate), then build from that."
                            : cat({"\n\nRaw material to work from:\n", notes})});
}

// Both arguments affect only the first paragraph; the instructions after the blank line are the
// same for every call. Topic "Q3" with focus "risks" opens "Build a LIVE dashboard in Tessel for:
// Q3. Emphasize: risks."
std::string render_dashboard(const Json& a) {
  const std::string topic = arg(a, "topic", "the project or topic the user named");
  const std::string focus = arg(a, "focus");
  return cat({"Build a LIVE dashboard in Tessel for: ", topic, ".",
              focus.empty() ? "" : cat({" Emphasize: ", focus, "."}), "\n\n", DASHBOARD});
}

// Two arguments switch between an instruction and supplied text. Without when_to_use the agent is
// told to write the trigger line, and without procedure it is told to ask for or reconstruct the
// steps. The name's default is itself an instruction to choose a slug.
std::string render_save_skill(const Json& a) {
  const std::string name = arg(a, "name", "a short slug you choose (a-z 0-9 - _ .)");
  const std::string procedure = arg(a, "procedure");
  const std::string when_to_use = arg(a, "when_to_use");
  // The trigger line is the one argument passed through core::quote, which marks where the exact
  // wording starts and ends inside the sentence. The procedure can run over many lines, so it goes
  // last, unquoted, under its own heading line.
  return cat(
      {"Save a reusable SKILL into Tessel's agent docs, named: ", name,
       ".\n\nCall tessel_doc_save with kind='skill', a when_to_use trigger line, and a markdown "
       "body a future session can follow cold: what the skill is for, the steps in order, the "
       "checks that prove it worked, and the mistakes it exists to prevent.",
       when_to_use.empty()
           ? " Write the when_to_use yourself: ONE line stating the situation that should make a "
             "future agent load this skill (e.g. 'before fixing any bug')."
           : cat({" Use this exact trigger line: ", core::quote(when_to_use), "."}),
       " If a skill with this name already exists, tessel_doc_get it first and revise against the "
       "current body (passing updated_at as expected_updated_at) instead of overwriting from "
       "memory. Keep it a procedure, not a changelog — worked examples belong in a learnings doc "
       "via tessel_learn.",
       procedure.empty()
           ? "\n\nAsk the user for the procedure if it isn't clear from the conversation — or "
             "reconstruct it from what was just done together, and confirm it with them."
           : cat({"\n\nThe procedure:\n", procedure})});
}

// The notes come last, after the title and the structure rules, so no instruction follows the
// pasted text. When they are empty, a request to ask the user for them takes their place.
std::string render_meeting_notes(const Json& a) {
  const std::string notes = arg(a, "notes");
  const std::string title = arg(a, "title", "the meeting");
  return cat({"Turn these meeting notes into a clean Tessel page titled after: ", title, ".\n\n",
              STRUCTURE,
              notes.empty() ? "\n\nAsk the user to paste the raw notes if they haven't, then build."
                            : cat({"\n\nRaw notes:\n", notes})});
}

// Index from prompt name to record. It holds pointers, not copies, so it relies on the PROMPTS()
// table never being changed or moved. The transparent comparator std::less<> lets render_prompt
// look up a string_view without building a string.
const std::map<std::string, const Prompt*, std::less<>>& by_name() {
  // The core:: qualifier matters, since the plain name would refer to this function. The index is
  // built on the first call, which builds the PROMPTS() table too if nothing has yet.
  static const auto table = core::by_name(PROMPTS());
  return table;
}

}  // namespace

const std::vector<Prompt>& PROMPTS() {
  // Built once, on first use. Each argument name must equal the key its renderer passes to arg: if
  // only one side is renamed, nothing fails and the renderer quietly uses its default. A third
  // value of true marks an argument as required in listings; leaving it out means false.
  static const std::vector<Prompt> table{
      {"tessel_memory_setup",
       "Interview the user and save their conventions as agent memory (docs/skills).",
       render_memory_setup,
       {{"focus", "What to emphasize (optional — e.g. 'code review habits')"}}},
      {"tessel_new_page",
       "Turn a topic or some material into a well-structured Tessel page (document).",
       render_page,
       {{"topic", "What the page is about", true},
        {"audience", "Who it's for (optional — shapes tone/depth)"},
        {"notes", "Raw material to build from (optional)"}}},
      {"tessel_dashboard",
       "Build a LIVE dashboard (a canvas of view-cards over the graph) for a project or topic.",
       render_dashboard,
       {{"topic", "The project or topic to build a dashboard for", true},
        {"focus", "What to emphasize (optional)"}}},
      {"tessel_save_skill",
       "Save a reusable procedure as an agent SKILL (loaded by trigger in future sessions).",
       render_save_skill,
       {{"name", "Slug name for the skill (a-z 0-9 - _ .)", true},
        {"procedure",
         "The procedure to save (optional — else reconstruct from the conversation and confirm)"},
        {"when_to_use",
         "One-line trigger for when future agents should load it (optional — else the agent "
         "writes it)"}}},
      {"tessel_meeting_notes",
       "Turn raw meeting notes into a structured page (summary, decisions, checkable actions).",
       render_meeting_notes,
       {{"notes", "The raw meeting notes"}, {"title", "What the meeting was (optional)"}}},
  };
  return table;
}

std::string render_prompt(std::string_view name, const Json& arguments) {
  const auto& table = by_name();
  const auto it = table.find(name);
  // The error lists the valid names, so a caller that mistyped one can correct it from the message
  // alone.
  if (it == table.end()) {
    std::vector<std::string> known;
    for (const auto& [key, prompt] : table) known.push_back(key);
    throw LookupError("unknown prompt " + core::quote(name) +
                      "; known: " + core::list_value(core::sorted(std::move(known))));
  }
  // Null becomes an empty object here. A non-empty list counts as true and is passed on as it is,
  // but arg then finds no object and gives every default, so the result is the same. The call goes
  // through a function pointer that defaults to null, so each table entry must set its renderer.
  return it->second->render(core::truthy(arguments) ? arguments : core::empty_object());
}

}  // namespace tessel::prompts
