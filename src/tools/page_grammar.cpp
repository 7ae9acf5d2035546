// The description of tessel_page_create: what it does, the block grammar (from
// "• DIAGRAM" up to the "Returns {page_id, title, blocks_written" line) and
// what it returns. Every word list comes from the lexicon's tables.
#include <string>
#include <vector>

#include "core/text.hpp"
#include "lexicon/lexicon.hpp"
#include "tools/catalogue.hpp"

namespace tessel::tools::detail {
namespace {

// Reads the whole list as strings in one step, so an entry that is no string throws instead of
// being left out. The table's order is kept, and an empty list gives an empty text.
std::string words(const Json& list) {
  return core::join(list.get<std::vector<std::string>>(), ", ");
}

// The key has to exist in VOCAB and hold a list of strings; there is no check for a misspelt key
// here.
std::string vocab_words(const char* key) { return words(lexicon::VOCAB()[key]); }

// "\"s\" | \"m\" | \"l\"": the values as JSON texts, for a key that takes one of them.
std::string alternatives(const char* key) {
  // The quotes are put around each value as it stands, with no JSON escaping, so the result is
  // valid JSON only while the values contain no quote or backslash.
  std::vector<std::string> items;
  for (const auto& v : lexicon::VOCAB()[key]) items.push_back("\"" + v.get<std::string>() + "\"");
  return core::join(items, " | ");
}

// For a limit stored as a whole number. Where a range runs both ways, the table holds only the
// upper end and build() writes the minus sign itself.
std::string vocab_int(const char* key) { return std::to_string(lexicon::VOCAB()[key].get<int>()); }

// "paragraph (p), heading_1 (h1, heading1), ..., todo_done, ...": each block
// type followed by its aliases.
std::string block_types_with_aliases() {
  // Goes through the whole alias table once per block type, so aliases appear in that table's
  // order. An alias whose target is not in "block_types" is not listed at all.
  std::vector<std::string> items;
  for (const auto& type : lexicon::VOCAB()["block_types"]) {
    std::vector<std::string> aliases;
    for (const auto& [alias, target] : lexicon::BLOCK_TYPE_ALIASES()) {
      if (target == type) aliases.push_back(alias);
    }
    std::string item = type.get<std::string>();
    // The brackets are written only for a type that has aliases: with the aliases h1 and heading1,
    // heading_1 becomes "heading_1 (h1, heading1)", while a type without any stays a bare name.
    if (!aliases.empty()) item += " (" + core::join(aliases, ", ") + ")";
    items.push_back(std::move(item));
  }
  return core::join(items, ", ");
}

// One line per illustration: "  rocket (Rocket, scenes): Launches and milestones".
std::string illustration_lines() {
  // Each entry must have name, label, group and hint as strings. Every line ends in a newline, the
  // last one too, and build() counts on that for the spacing of the next section.
  std::string out;
  for (const auto& r : lexicon::VOCAB()["illustrations"]) {
    out += "  " + r["name"].get<std::string>() + " (" + r["label"].get<std::string>() + ", " +
           r["group"].get<std::string>() + "): " + r["hint"].get<std::string>() + "\n";
  }
  return out;
}

std::string align_aliases() {
  std::vector<std::string> items;
  // Here the table is an object, not a list, so items() is needed to get at the keys: {"a": "b"}
  // comes out as "a = b".
  for (const auto& [alias, target] : lexicon::VOCAB()["media_align_aliases"].items()) {
    items.push_back(alias + " = " + target.get<std::string>());
  }
  return core::join(items, ", ");
}

// Appends fixed prose and table values in reading order. The pieces meet in the middle of
// sentences, so the spaces, brackets and full stops at both ends of each literal are part of the
// text. Sample values such as heading_1, rocket or the app versions are written by hand and do not
// follow the tables when those change.
std::string build() {
  // The limit counts UTF-16 units, not characters: an emoji outside the basic plane, such as 🚀,
  // uses two of them.
  const std::string icon_max = std::to_string(lexicon::ICON_MAX_UTF16);
  std::string d;
  // In these raw literals a line break is a real newline, but \n stays a backslash and an n, which
  // is how it has to look inside the JSON examples. A closing bracket directly followed by a
  // double quote would end the literal early.
  d +=
      R"(Create a NEW page in a canvas from a title and a list of blocks — a document or a live dashboard the user reads in the Tessel app. Use it when the user's material would make a good page (meeting notes, a plan, a reading list, a dashboard, a summary); look into the graph first (tessel_search, tessel_enumerate) so the page rests on the user's real data. To add to an existing page use tessel_page_append, tessel_page_insert or tessel_page_update instead.
Blocks are objects {"block_type": <type>, "text": <text>} in reading order. Block types: )";
  d += vocab_words("block_types");
  d +=
      R"(. Open with a heading_1 and give the page a clear title. A Markdown table is one paragraph block whose text is the table ("| Task | Owner |\n|---|---|\n| Draft | Ana |"); a cell that begins "[] " is a checkbox.

• DIAGRAM/CHART — a code block whose text begins with a mermaid header is drawn as a diagram: {"block_type": "code", "text": "flowchart TD\n  A[Idea] --> B[Plan]"}. Other headers: sequenceDiagram, classDiagram, stateDiagram-v2, erDiagram, gantt, pie, mindmap, timeline, xychart-beta (bar and line charts). Never draw diagrams or charts with ASCII boxes.

• LIVE VIEW — a query over the graph shown as a table, board or calendar that follows the graph as it changes: {"block_type": "embed", "view": {"node_type": "task", "filter": {"status": "open"}, "display": "table" | "board" | "calendar", "group_by": "status"}}. Prefer it to frozen text for whatever must stay current (open tasks, project members, recent documents). To show another page's block live, a paragraph whose text is exactly the block-mirror sentinel {"__tessel_sync__":1,"page_id":"<id>","block_id":"<id>"}, with both ids from tessel_page_get; once that block is gone it shows a notice.

• MEDIA — {"block_type": "embed", "url": <address>, "caption": <text>}; the address begins with one of )";
  d += vocab_words("media_schemes");
  // Angle and nudge are symmetric ranges built from one stored maximum: a maximum of 45 would read
  // "-45 to 45". Width has its own minimum and maximum.
  d += ". Optional: \"width\" " + vocab_int("media_width_min") + " to " +
       vocab_int("media_width_max") + ", \"align\" one of " + vocab_words("media_aligns") + " (" +
       align_aliases() + "), \"angle\" -" + vocab_int("media_angle_max") + " to " +
       vocab_int("media_angle_max") + ", \"nudge\" -" + vocab_int("media_nudge_max") + " to " +
       vocab_int("media_nudge_max") + ".";
  d += R"( Media is only displayed on the page; it is never stored in the graph.

• ILLUSTRATION — a built-in picture: {"block_type": "embed", "illustration": <name>, "size": )";
  // Uses the quoted form because the values stand where a JSON value belongs in the example; the
  // default after it is quoted by hand for the same reason.
  d += alternatives("illustration_sizes");
  d += " (default \"" + lexicon::VOCAB()["illustration_default_size"].get<std::string>() +
       "\")}, or inline \"[illustration: rocket]\". Names:\n";
  d += illustration_lines();
  // The newline that opens this literal follows the one ending the last illustration line, and
  // together they make the blank line between the two sections.
  d += R"(
• INTERACTIVE CONTROLS — plain text that the app shows as a control, in a paragraph or a table cell; controls: )";
  d += vocab_words("controls");
  d +=
      R"(. "[select: A | *B | C]" picks one, "[multi: *a | b]" several; the star marks what is chosen. Meant for status columns and per-row tracking. Inside a table cell separate the options with "\|", because a bare pipe ends the cell.

• PROGRESS/DATES/BUTTONS — need app version 0.0.12 or later (earlier versions show the plain text). "[progress: 7/10]" or "[progress: 45%]", optionally with a shape ()";
  // The literal before this ends with an open bracket and the one after starts with the closing
  // one, so the shapes appear in brackets.
  d += vocab_words("progress_shapes");
  d +=
      R"() and a colour: "[progress: 3/4 ring #green]"; alone, in a cell or inside a sentence. "[date: 2026-09-02]" or "[date: 2026-09-02 14:30]", ISO form only, shown with a relative badge. "[button: Label | template]" adds its template as a new block below it when clicked; {today} and {now} in the template are filled in at that moment.

• INLINE MARKDOWN — from app version 0.0.11 block text shows **bold**, *italic*, `code`, ~~strike-through~~ and [links](https://example.com) styled. "$...$" is inline math; a paragraph "$$...$$" is a math block.

• STYLING — style says what something MEANS, never decoration, and every style comes with colour, icon and label so it survives greyscale. Callouts: {"block_type": "callout", "text": ..., "variant": one of )";
  d += vocab_words("callout_variants");
  d +=
      R"(, "icon": <emoji>} — warning and danger show red, success green, info blue, tip and note neutral. To-dos: {"block_type": "todo", "text": ..., "flag": one of )";
  d += vocab_words("todo_flags");
  d +=
      R"(} on the ones that matter; todo_done is a finished one. Any block may carry "color": one of )";
  d += vocab_words("colors");
  d += R"( — use colour sparingly.

• MASTHEAD — the page's head, set by the arguments of this call: "icon" (one emoji or a short text; at most )";
  d += icon_max;
  d += R"( UTF-16 units after trimming, e.g. 🚀), "cover" (one of )";
  d += vocab_words("covers");
  d +=
      R"(; auto picks one from the title) and "theme" (a colour from the list above, suited to the subject).

• LAYOUT — `layout` on create and tessel_page_write. A document in columns: layout={columns:[[<0-based block indices>]]}, e.g. {"columns": [[0], [1], [2]]} puts three "[progress: ... ring]" blocks side by side. A dashboard of cards placed freely: {"cards": [{"blocks": [0, 1], "x": 0, "y": 0, "width": )";
  // The default width is written twice, as the sample card's width and as the stated default, so
  // the two agree. The sample's gap of 24 is fixed text and has to stay between SPACE_MIN and
  // SPACE_MAX for the example to obey the rule printed after it.
  d += std::to_string(lexicon::CARD_WIDTH_DEFAULT) + "}], \"gap\": 24}; card width " +
       std::to_string(lexicon::CARD_WIDTH_MIN) + " to " + std::to_string(lexicon::CARD_WIDTH_MAX) +
       " (default " + std::to_string(lexicon::CARD_WIDTH_DEFAULT) + "), card height at least " +
       std::to_string(lexicon::CARD_HEIGHT_MIN) + ", gap " + std::to_string(lexicon::SPACE_MIN) +
       " to " + std::to_string(lexicon::SPACE_MAX) + ".";
  d += R"(

• BLOCK TYPES — each type with the aliases it accepts: )";
  // The types were already listed by name alone near the top; this second list adds the aliases.
  d += block_types_with_aliases();
  d += ". Legacy types still read: " + vocab_words("legacy_block_types") +
       ". A type that is none of these becomes " + std::string(lexicon::BLOCK_TYPE_FALLBACK) + ".";
  d +=
      R"( A guessed shape is not rejected — it is downgraded to plain text — so follow these shapes exactly.

Returns {page_id, title, blocks_written, canvas} — keep page_id for later edits and check that canvas is the one you meant.)";
  return d;
}

}  // namespace

// The text is put together on the first call, and later calls return the same string, so the
// reference stays valid until the program ends. Initialising a local static is thread-safe, and if
// build() throws, the next call tries again.
const std::string& page_create_description() {
  static const std::string description = build();
  return description;
}

}  // namespace tessel::tools::detail
