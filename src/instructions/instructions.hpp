// Renders the MCP instructions text of one connection from the server
// instruction texts: the lean text on lean connections, otherwise the
// paragraphs whose tools the connection shows, optionally with the compact
// rewrites, a display mapping of tool names and a closing paragraph.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tessel::instructions {

// One (old, new) sentence pair; every occurrence of old is replaced by new.
using Rewrite = std::pair<std::string_view, std::string_view>;

// The three sentences of the standing-docs paragraph that compact connections
// read differently, in the order they are applied.
inline constexpr std::array<Rewrite, 3> COMPACT_REWRITES{{
    {"At session start, call tessel_docs_refresh and follow what comes back:",
     "ONCE per session — not before every task, and never when a digest already arrived — call "
     "tessel_docs_refresh and follow what comes back:"},
    {"Save in the other direction too, DURING the session rather than when asked: when the user "
     "states a lasting convention or preference, tessel_doc_save it",
     "Save in the other direction too, but only what the USER states — a lasting convention or "
     "preference in their words, never a record of your own actions — and tessel_doc_save it"},
    {"when you learn something worth keeping — a fix that worked, a gotcha, a failed approach — "
     "tessel_learn it (append-only, dated).",
     "when you learn something worth keeping — a fix that worked, a gotcha, a failed approach — "
     "tessel_learn it (append-only, dated); do not log routine, successful tool calls."},
}};

// The sentences a read-only connection reads differently, in the order they are
// applied: those that send the agent to tools that write (tessel_doc_save,
// tessel_learn, tessel_remember) or to the setup field, which read-only results
// never carry. Applied before any other rewrite.
inline constexpr std::array<Rewrite, 4> READONLY_REWRITES{{
    {"Save in the other direction too, DURING the session rather than when asked: when the user "
     "states a lasting convention or preference, tessel_doc_save it — kind='doc' with pinned to "
     "request a rule that always applies (the user approves it in the app), or kind='skill' with "
     "a one-line when_to_use trigger for a procedure; when you learn something worth keeping — a "
     "fix that worked, a gotcha, a failed approach — tessel_learn it (append-only, dated).",
     "This connection is read-only: you can read these docs but not save or change them."},
    {" While nothing is saved yet, results carry a `setup` field: follow it, beginning by asking "
     "the user what to remember, and save what they answer.",
     ""},
    {"NEVER rewrite a doc from memory: fetch it with tessel_doc_get, revise that text, and send "
     "its "
     "updated_at back as expected_updated_at, so that a change made in the meantime is not "
     "overwritten. These docs are pages the user reads and edits in the app — write them for "
     "people too, in plain, clear Markdown.",
     "These docs are pages the user reads and edits in the app."},
    {" When the user states a fact, a decision or a preference, store it with tessel_remember in "
     "the same turn, unprompted, and log a lesson (a fix, a gotcha, a failed approach) with "
     "tessel_learn.",
     ""},
}};

// One gating set per paragraph of the server instructions, by position: an
// empty set keeps its paragraph always, otherwise one visible name of the set does.
const std::vector<NameSet>& NEEDS();

// The tool names the text mentions: every match of "tessel_[a-z_]+" except
// those ending in "__". mentions("tessel_a, tessel_a; __tessel_sync__") == {"tessel_a"}.
NameSet mentions(std::string_view text);

// The server instructions split at every "\n\n", nothing trimmed or dropped.
std::vector<std::string> paragraphs();

// Maps a tool name to the name a connection shows.
using Display = std::function<std::string(std::string_view)>;

struct RenderOptions {
  Display display = nullptr;     // empty: names stay as written
  std::string profile = "full";  // "lean" selects the lean text; anything else the full one
  std::string extra = "";        // appended as a last paragraph when not empty
  std::span<const Rewrite> rewrites = {};  // applied in order, before the display mapping
  bool readonly = false;                   // READONLY_REWRITES first, before `rewrites`
};

// The instructions text for the tools in `visible`. On profile "lean" the lean
// text whole; otherwise the paragraphs kept by NEEDS, joined by "\n\n". Then the
// read-only rewrites when asked, the rewrites, then `display` on every tool-name
// match not ending in "__", then
// "\n\n" and `extra`. Fails with RuntimeError "SERVER_INSTRUCTIONS has 10
// paragraphs, NEEDS has 9" when the counts differ (not on "lean"); errors of
// `display` pass through.
// render({}) == paragraphs()[0] + "\n\n" + paragraphs()[6].
std::string render(const std::vector<std::string>& visible, const RenderOptions& options = {});

namespace detail {

// The paragraphs whose gating set is empty or meets `visible`, joined by "\n\n".
// Fails with RuntimeError when the two counts differ.
std::string gate(const std::vector<std::string>& paragraphs, const std::vector<NameSet>& needs,
                 const NameSet& visible);

}  // namespace detail

}  // namespace tessel::instructions
