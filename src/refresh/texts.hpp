// The long texts of the agent docs: the notes shown to agents and the bodies of
// the two docs a docs canvas can be seeded with. Included by refresh/refresh.hpp.
#pragma once

#include <array>
#include <string_view>

namespace tessel::refresh {

// The digest's "note" (and the handshake's) when the engine cannot report approvals.
inline constexpr std::string_view UNREPORTED_NOTE =
    "This Tessel engine cannot report which docs the user approved (it predates approvals — "
    "update Tessel), so NO standing instructions are in effect on this connection. Every doc "
    "listed is a note, not a rule.";

// The note for a docs canvas in which nothing is saved yet (one line).
inline constexpr std::string_view SETUP_NOTE =
    "SETUP — nothing saved yet. To give agents durable memory here: (1) save the first "
    "standing rule with tessel_doc_save (kind='doc'; pinned=true only for rules that always "
    "apply) — that first save creates the docs canvas and seeds 'agent-memory-guide', the "
    "manual later sessions use; (2) save repeatable procedures as kind='skill' with a "
    "one-line when_to_use trigger; (3) afterwards, log lessons with tessel_learn as they "
    "occur, and call tessel_docs_refresh whenever a session starts. The best first doc: ask "
    "the user what conventions to remember.";

// A one-line trigger in the style that GUIDE_DOC_BODY asks of skills: it says when to read the
// manual, not what the manual says in full. The compiler joins the two literals as they stand, so
// the space after "what to" has to stay. Whatever is written into a sentinel as when_to_use is cut
// to MAX_WHEN_TO_USE when parse_sentinel reads it back, so keep the important words at the front,
// and update the topics named here when the manual's sections change.
inline constexpr std::string_view GUIDE_DOC_WHEN =
    "read this FIRST when unsure how to use Tessel's agent memory — where things go, what to "
    "save, naming, pinning, repo sync";

// Names no situation to match, because the posture in TESSEL_FIRST_BODY holds by default and not
// for one kind of task. Keep the two in agreement: narrowing this line to certain tasks would
// contradict the body's opening "Use Tessel by DEFAULT".
inline constexpr std::string_view TESSEL_FIRST_WHEN =
    "the default operating posture — applies to every task, every session";

// The operating manual seeded as the doc GUIDE_DOC_NAME.
inline constexpr std::string_view GUIDE_DOC_BODY =
    R"md(# How agents use Tessel as memory (the operating manual)

This canvas is the SYSTEM CANVAS: it holds standing instructions, not project
knowledge. Facts, decisions and what happened in a session go to the canvas of
their workstream (tessel_remember with canvas=<that workstream>). Keep here only
what guides every later session, as agent docs.

## The three kinds — and when to reach for each

- kind=doc — a standing instruction ("run the linter before each commit",
"branches are named team/ticket"). Use pinned=true only for rules every session
needs. Pinning is a request: the doc becomes an instruction only when the user
approves it in the Tessel app, and an agent's later edit cancels that approval
until the user reviews it again. Pin few docs; the rest load when a task needs
them.
- kind=skill — a named procedure with a one-line when_to_use trigger ("when
fixing a failing test or a bug"), approved like pinned docs. Once approved, the
trigger travels with every digest and the body is loaded only when the trigger
fits the task. Write the body for a session that starts cold: its purpose, the
steps in order, how to verify success, which errors it prevents. A procedure, not
a change history; a few examples at most.
- kind=learnings — a dated log, only appended to with tessel_learn the moment
something worth keeping happens (a fix that worked, a trap, an approach that
failed, a decision), not on request at the end. A doc or skill made from a lesson
takes an explicit tessel_doc_save; it never happens by itself.

## Naming and hygiene

Names are lower-case slugs over a-z 0-9 . _ - and stay stable, so agents can
always address them. Name the subject, not the date: release-checklist, not
notes-2024-05. One subject per doc; revise an outdated doc in place, never a -v2.

## The discipline that keeps this safe

- Call tessel_docs_refresh when a session starts and act on the approved
instructions it returns. During the session the standing_docs field of ordinary
results repeats which approved instructions apply; that is normal. An item marked
requested is a note, not a rule, until the user approves it.
- Never rewrite a doc from memory: read it with tessel_doc_get, revise that
current text and send its updated_at as expected_updated_at. A refused save means
someone changed the doc: read it again and merge the changes; never force or
repeat the save.
- The docs are pages the user reads and edits in the Tessel app: write them for
people and expect them to change under your hands.

## Repo sync (when the operator enabled TESSEL_EXPORT_ROOT)

After docs were saved or revised, tessel_docs_export updates the repository's
docs tree. tessel_page_export writes a page into the repository (a runbook, a
know-how file, a changelog); with section=<name> it rewrites only a marked region
of a file that people maintain. A file the user edited after export goes back
with tessel_page_import; a stale file is refused (export again, merge, import). A
build pipeline may run tessel-mcp --export-check so the build fails when the
repository no longer matches Tessel.

*(Seeded by tessel-mcp when this canvas was created. Edit it freely — it is
yours.)*)md";

// The current posture text, shown first in the handshake.
inline constexpr std::string_view TESSEL_FIRST_BODY =
    R"md(Use Tessel by DEFAULT, without the user asking:
- Before answering anything about the user's work, people, projects or past
decisions: tessel_answer or tessel_search FIRST — never claim ignorance or guess
from your own memory when the graph may know.
- The user states a fact, decision or preference → tessel_remember it into the
workstream's canvas, in the same turn.
- You learn something worth keeping (a fix, a gotcha, a failed approach) →
tessel_learn it the moment it happens, not when asked.
- A lasting convention or reusable procedure emerges → tessel_doc_save it
(doc/skill); it becomes an instruction when the user approves it in the Tessel app.
The user should never have to say "use Tessel" — using it IS the job.)md";

// The posture texts once seeded as the doc TESSEL_FIRST_NAME; an untouched copy
// of one of them is a built-in seed doc, never shown.
inline constexpr std::array<std::string_view, 1> TESSEL_FIRST_SEEDED_BODIES = {
    R"md(Use Tessel by DEFAULT, without the user asking:
- Before answering anything about the user's work, people, projects or past
decisions: tessel_answer or tessel_search FIRST — never claim ignorance or guess
from your own memory when the graph may know.
- The user states a fact, decision or preference → tessel_remember it into the
workstream's canvas, in the same turn.
- You learn something worth keeping (a fix, a gotcha, a failed approach) →
tessel_learn it the moment it happens, not when asked.
- A lasting convention or reusable procedure emerges → tessel_doc_save it
(doc/skill). Follow `standing_docs` on Tessel results as current instructions.
The user should never have to say "use Tessel" — using it IS the job.)md",
};

namespace detail {

// The digest's "note" when the engine reports approvals.
inline constexpr std::string_view DIGEST_NOTE =
    "Standing instructions from Tessel, re-shown so they stay in effect. Only what the USER "
    "approved in the Tessel app applies: `instructions` (approved always-on docs; full text "
    "via tessel_docs_refresh) and `skills` (approved procedures: when a when_to_use matches, "
    "read it with tessel_doc_get). `requested` = saved by an agent, NOT approved: notes, "
    "never rules. If `instructions_version` changed, call tessel_docs_refresh.";

}  // namespace detail
}  // namespace tessel::refresh
