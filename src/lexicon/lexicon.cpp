/*
 * Builds the page vocabulary once as a JSON table and derives typed views from it: sets for
 * membership tests, vectors where table order matters. Each accessor fills a function-local static
 * on its first call, and its initializer calls VOCAB(), so the table is complete before anything
 * is derived, whichever accessor runs first. The views are copies made at that moment and are
 * returned by const reference, so callers share one instance. A word is therefore added in
 * build_vocab alone, and the view of that list picks it up.
 */
#include "lexicon/lexicon.hpp"

namespace tessel::lexicon {
namespace {

Json illustration(const char* name, const char* label, const char* group, const char* hint) {
  return Json{{"name", name}, {"label", label}, {"group", group}, {"hint", hint}};
}

// Entries are assigned in the order the table is to show them, so moving a line changes the
// table's order. The numbers and the fallback that have a constant in the header are taken from
// it, which keeps table and constants equal; the media limits exist only here.
Json build_vocab() {
  Json v = Json::object();
  v["version"] = 1;
  v["colors"] = {"slate", "gray", "brown", "red", "rose", "orange", "amber",  "yellow",  "lime",
                 "green", "teal", "cyan",  "sky", "blue", "indigo", "purple", "fuchsia", "pink"};
  v["callout_variants"] = {"note", "info", "tip", "success", "warning", "danger"};
  v["todo_flags"] = {"high", "low", "blocked"};
  v["covers"] = {"auto", "dawn",   "ocean", "aurora", "peach", "forest",
                 "ink",  "sunset", "lilac", "mint",   "ember"};
  v["block_types"] = {"paragraph", "heading_1", "heading_2", "heading_3", "bulleted",
                      "numbered",  "todo",      "todo_done", "quote",     "callout",
                      "code",      "divider",   "embed"};
  // Kept apart from the current types so that a reader of the table can tell them from each other;
  // BLOCK_TYPES() accepts both.
  v["legacy_block_types"] = {"text", "heading"};
  // The fallback "text" is itself one of the legacy types, so it passes a BLOCK_TYPES() test.
  v["block_type_fallback"] = BLOCK_TYPE_FALLBACK;
  // Each alias points straight at a current block type, so one lookup is enough: "ul" gives
  // "bulleted" and nothing further has to be resolved. No alias is itself a block type. "note" is
  // an alias of "callout" here and also a callout variant above; the two lists are independent.
  Json aliases = Json::object();
  for (const auto& [alias, type] :
       std::initializer_list<std::pair<const char*, const char*>>{{"p", "paragraph"},
                                                                  {"h1", "heading_1"},
                                                                  {"h2", "heading_2"},
                                                                  {"h3", "heading_3"},
                                                                  {"heading1", "heading_1"},
                                                                  {"heading2", "heading_2"},
                                                                  {"heading3", "heading_3"},
                                                                  {"bullet", "bulleted"},
                                                                  {"bullets", "bulleted"},
                                                                  {"bullet_list", "bulleted"},
                                                                  {"bulleted_list", "bulleted"},
                                                                  {"ul", "bulleted"},
                                                                  {"unordered", "bulleted"},
                                                                  {"number", "numbered"},
                                                                  {"numbered_list", "numbered"},
                                                                  {"ordered", "numbered"},
                                                                  {"ol", "numbered"},
                                                                  {"task", "todo"},
                                                                  {"checkbox", "todo"},
                                                                  {"to_do", "todo"},
                                                                  {"to-do", "todo"},
                                                                  {"blockquote", "quote"},
                                                                  {"note", "callout"},
                                                                  {"aside", "callout"},
                                                                  {"pre", "code"},
                                                                  {"snippet", "code"},
                                                                  {"hr", "divider"},
                                                                  {"rule", "divider"},
                                                                  {"separator", "divider"},
                                                                  {"image", "embed"},
                                                                  {"img", "embed"},
                                                                  {"media", "embed"},
                                                                  {"link", "embed"},
                                                                  {"photo", "embed"},
                                                                  {"picture", "embed"}}) {
    // Assignment by key means a repeated alias would replace the earlier target instead of adding
    // a second entry.
    aliases[alias] = type;
  }
  v["block_type_aliases"] = std::move(aliases);
  v["illustrations"] = {
      illustration("quib-wave", "Quib waves", "quib", "A hello — welcomes, intros"),
      illustration("quib-think", "Quib thinks", "quib", "Open questions, decisions pending"),
      illustration("quib-read", "Quib reads", "quib", "Notes, research, a reading list"),
      illustration("quib-cheer", "Quib cheers", "quib", "Shipped, done, celebrated"),
      illustration("quib-sleep", "Quib rests", "quib", "Paused, parked, later"),
      illustration("graph", "Graph", "shapes", "Nodes and edges — the knowledge graph"),
      illustration("orbit", "Orbit", "shapes", "A system around a centre"),
      illustration("sparkles", "Sparkles", "shapes", "New, magic, AI"),
      illustration("mesh", "Mesh", "shapes", "A soft gradient field — section breaks"),
      illustration("waves", "Waves", "shapes", "Flow, rhythm, cadence"),
      illustration("rocket", "Rocket", "scenes", "Launches and milestones"),
      illustration("idea", "Idea", "scenes", "A lightbulb — proposals, brainstorms"),
      illustration("checklist", "Checklist", "scenes", "Plans, runbooks, to-dos"),
      illustration("mountain", "Mountain", "scenes", "Goals and the road to them"),
      illustration("calendar", "Calendar", "scenes", "Dates, schedules, deadlines"),
      illustration("compass", "Compass", "scenes", "Direction, strategy, principles"),
  };
  v["illustration_sizes"] = {"s", "m", "l"};
  // Has to stay one of the sizes listed in "illustration_sizes".
  v["illustration_default_size"] = "m";
  v["media_aligns"] = {"left", "center", "right"};
  // Each inner pair becomes a key and its value, so this is an object, unlike the plain word lists
  // around it.
  v["media_align_aliases"] = Json{{"middle", "center"}, {"centre", "center"}};
  v["media_width_min"] = 5;
  v["media_width_max"] = 100;
  v["media_angle_max"] = 45;
  v["media_nudge_max"] = 300;
  v["media_schemes"] = {"http://", "https://", "data:image/", "tessel://files/"};
  v["space_min"] = SPACE_MIN;
  v["space_max"] = SPACE_MAX;
  v["icon_max_utf16"] = ICON_MAX_UTF16;
  v["card_width_min"] = CARD_WIDTH_MIN;
  v["card_width_max"] = CARD_WIDTH_MAX;
  v["card_width_default"] = CARD_WIDTH_DEFAULT;
  v["card_height_min"] = CARD_HEIGHT_MIN;
  v["controls"] = {"select", "multi", "progress", "date", "button", "illustration"};
  v["progress_shapes"] = {"bar", "ring"};
  return v;
}

std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

// Duplicates collapse in the set. The local vector is needed because texts() returns a new one at
// each call, and both iterators must come from the same one.
NameSet text_set(const Json& list) {
  const auto items = texts(list);
  return NameSet(items.begin(), items.end());
}

}  // namespace

// The static is built on the first call, and the language makes that initialization thread-safe.
// It also lets another file's static initializer call this without depending on initialization
// order.
const Json& VOCAB() {
  static const Json vocab = build_vocab();
  return vocab;
}

const NameSet& COLORS() {
  // The key must be spelled as in build_vocab: the table is const here, so a lookup cannot create
  // a missing entry.
  static const NameSet set = text_set(VOCAB()["colors"]);
  return set;
}

const NameSet& CALLOUT_VARIANTS() {
  static const NameSet set = text_set(VOCAB()["callout_variants"]);
  return set;
}

const NameSet& TODO_FLAGS() {
  static const NameSet set = text_set(VOCAB()["todo_flags"]);
  return set;
}

const NameSet& COVERS() {
  static const NameSet set = text_set(VOCAB()["covers"]);
  return set;
}

const NameSet& BLOCK_TYPES() {
  static const NameSet set = [] {
    NameSet s = text_set(VOCAB()["block_types"]);
    // The two lists share no word, so the union holds 13 + 2 = 15 names.
    s.merge(text_set(VOCAB()["legacy_block_types"]));
    return s;
  }();
  return set;
}

// Flattens the JSON object into pairs in table order, the first being "p" to "paragraph". Finding
// an alias in the result takes a linear search.
const Aliases& BLOCK_TYPE_ALIASES() {
  static const Aliases aliases = [] {
    Aliases out;
    for (const auto& [alias, type] : VOCAB()["block_type_aliases"].items()) {
      out.emplace_back(alias, type.get<std::string>());
    }
    return out;
  }();
  return aliases;
}

const std::vector<std::string>& ILLUSTRATION_NAMES() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Takes only the name of each record, in table order, so position i here matches record i of
    // "illustrations".
    for (const auto& record : VOCAB()["illustrations"]) out.push_back(record["name"]);
    return out;
  }();
  return names;
}

const std::vector<std::string>& ILLUSTRATION_SIZES() {
  static const std::vector<std::string> sizes = texts(VOCAB()["illustration_sizes"]);
  return sizes;
}

const std::vector<std::string>& MEDIA_SCHEMES() {
  static const std::vector<std::string> schemes = texts(VOCAB()["media_schemes"]);
  return schemes;
}

// Stripping comes first, so surrounding whitespace does not count toward the limit. A rocket emoji
// takes two UTF-16 units: four of them make 8 and pass, five make 10 and fail.
bool icon_ok(std::string_view s) {
  const std::string icon = core::strip(s);
  return !icon.empty() && core::utf16_len(icon) <= static_cast<std::size_t>(ICON_MAX_UTF16);
}

}  // namespace tessel::lexicon
