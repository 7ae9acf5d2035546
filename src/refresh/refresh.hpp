// Agent docs: standing docs, skills and learnings kept as pages of a docs canvas.
// Writes and reads the doc sentinel, converts page blocks to Markdown and back,
// decides approvals, scans the docs canvas into DocInfo records, builds the
// size-capped digest and the handshake text, and keeps the refresh schedule.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "engine/engine.hpp"
#include "refresh/texts.hpp"

namespace tessel::refresh {

// ---- Constants -------------------------------------------------------------

inline constexpr std::string_view SENTINEL_KEY = "__tessel_agent_doc__";
inline constexpr std::array<std::string_view, 3> DOC_KINDS = {"doc", "skill", "learnings"};
inline constexpr std::string_view DEFAULT_DOCS_CANVAS = "agent_docs";
inline constexpr std::int64_t DEFAULT_REFRESH_CALLS = 12;
inline constexpr double DEFAULT_REFRESH_MINUTES = 10.0;
inline constexpr std::int64_t DEFAULT_DIGEST_CHARS = 2000;
inline constexpr double RETRY_SECONDS = 60.0;
inline constexpr int MAX_REGISTRY_PAGES = 50;
inline constexpr double DIGEST_BUILD_BUDGET_SECONDS = 6.0;
inline constexpr std::int64_t MAX_DOC_NAME = 64;
inline constexpr std::int64_t MAX_WHEN_TO_USE = 200;
inline constexpr std::int64_t MAX_DOC_CHARS = 24000;
inline constexpr std::int64_t HANDSHAKE_CHARS = 4000;

// Approval states, as the engine's page detail reports them.
inline constexpr std::string_view APPROVED = "approved";
inline constexpr std::string_view CHANGED = "changed";
inline constexpr std::string_view NONE = "none";
inline constexpr std::string_view UNKNOWN = "unknown";

inline constexpr std::string_view GUIDE_DOC_NAME = "agent-memory-guide";
inline constexpr std::string_view TESSEL_FIRST_NAME = "tessel-first";
// UNREPORTED_NOTE, GUIDE_DOC_WHEN, GUIDE_DOC_BODY, TESSEL_FIRST_WHEN, TESSEL_FIRST_BODY,
// TESSEL_FIRST_SEEDED_BODIES and SETUP_NOTE live in refresh/texts.hpp.

// ---- Records ---------------------------------------------------------------

// One agent doc as one registry scan read it. Only doc_from_page makes one.
struct DocInfo {
  std::string name{};
  std::string kind{};  // "doc", "skill" or "learnings"
  std::string title{};
  std::string when_to_use{};  // at most MAX_WHEN_TO_USE characters; may be empty
  bool pinned = false;
  std::string page_id{};
  Json updated_at{};   // as the engine reported it (a text as a rule); null when absent
  std::string body{};  // Markdown, without the sentinel
  std::int64_t v = 1;
  std::string approval = std::string(UNKNOWN);

  bool operator==(const DocInfo&) const = default;
};

// The standing-docs settings the doc tools and the launcher read.
struct DocsConfig {
  bool enabled = false;
  std::string canvas = std::string(DEFAULT_DOCS_CANVAS);
  std::int64_t calls = DEFAULT_REFRESH_CALLS;
  double minutes = DEFAULT_REFRESH_MINUTES;
  std::int64_t digest_chars = DEFAULT_DIGEST_CHARS;

  bool operator==(const DocsConfig&) const = default;
};

// What parse_sentinel reads from a doc page's sentinel block.
struct Sentinel {
  std::string name{};         // passes valid_name
  std::string kind{};         // one of DOC_KINDS
  std::string when_to_use{};  // at most MAX_WHEN_TO_USE characters, not stripped
  bool pinned = false;
  std::int64_t v = 1;  // at least 1

  bool operator==(const Sentinel&) const = default;
};

// ---- Sentinel --------------------------------------------------------------

// True when the doc-name pattern "^[a-z0-9][a-z0-9._-]{0,63}$" matches (its "$"
// also matches before one final line feed): valid_name("release-checklist").
bool valid_name(std::string_view name);

struct SentinelOptions {
  std::string when_to_use{};  // written only when not empty
  bool pinned = false;        // written (as true) only when set
  Json v = 1;                 // converted with core::to_int
};

// The one-line JSON sentinel that opens a doc page. Name and kind are written
// unchanged. Fails with to_int's ValueError/TypeError when v has no integer value.
// make_sentinel("agent-memory-guide", "doc") ==
//   "{\"__tessel_agent_doc__\": 1, \"name\": \"agent-memory-guide\", \"kind\": \"doc\", \"v\": 1}"
std::string make_sentinel(std::string_view name, std::string_view kind,
                          const SentinelOptions& options = {});

// The sentinel record of a block text, or none when the text is no well-formed
// agent-doc sentinel. Never fails.
std::optional<Sentinel> parse_sentinel(std::string_view text);

// ---- Markdown codec --------------------------------------------------------

// The Markdown of a list of page blocks ({"order", "block_type", "text"}), in
// order of "order"; product sentinels are left out. Null counts as no blocks.
// Fails with to_float's error when a set "order" is no number.
// blocks_to_markdown([{"block_type": "heading_1", "text": "T"}, {"text": "p"}]) == "# T\n\np"
std::string blocks_to_markdown(const Json& blocks);

// The blocks of a Markdown text: a JSON array of {"block_type", "text"}. Never fails.
// markdown_to_blocks("# T\n- a") == [{"block_type": "heading_1", "text": "T"},
//                                    {"block_type": "bulleted", "text": "a"}]
Json markdown_to_blocks(std::string_view text);

// The blocks a seeded text means: markdown_to_blocks of the text after each
// hard-wrapped line (non-blank, with no block prefix of its own) is joined with
// one blank to the list item, quote or paragraph line before it. Lines inside
// code fences stay as they are. Never fails.
// seeded_blocks("- a\nb\n\nc\nd") == [{"block_type": "bulleted", "text": "a b"},
//                                    {"block_type": "paragraph", "text": "c d"}]
Json seeded_blocks(std::string_view text);

// True when the text opens a product sentinel: after optional whitespace, "{",
// optional whitespace and a double-quoted key "__tessel_<a-z_>__". Such a block is
// never rendered: blocks_to_markdown leaves it out, so no reader of the Markdown sees it.
// is_product_sentinel("{\"__tessel_sync__\": 1}") == true
bool is_product_sentinel(std::string_view text);

// The mapping blocks of a block list in page order (stably sorted by "order", 0
// when it is empty), each as the page holds it but without "order", which the
// engine sets from the position of what it is sent. Null counts as no blocks.
// Fails with to_float's error when a set "order" is no number.
Json blocks_in_order(const Json& blocks);

// What merge_markdown makes of an edit.
struct BlockMerge {
  // A block the edit touches whose type the Markdown cannot carry (a callout, an embed with a
  // caption): its place among the page's blocks in order, from 1, and the block.
  struct Refused {
    std::size_t position = 0;
    Json block{};
    bool operator==(const Refused&) const = default;
  };
  Json blocks = Json::array();  // the page's new blocks in order, none with "order"
  std::optional<Refused> refused = std::nullopt;  // set: blocks is empty, nothing may be written
  bool operator==(const BlockMerge&) const = default;
};

// The page's blocks after the edit that turned blocks_to_markdown(blocks) into markdown.
// Each block's own Markdown is read back into units and compared with the blocks markdown
// reads into: a block all of whose units the edit keeps, with nothing added between them, is
// kept exactly as the page holds it (every member but "order"); a block that renders nothing
// (a sentinel, an embed) stays in its place; the units of the other blocks, and the units the
// edit adds, become the blocks markdown_to_blocks reads. A touched block the Markdown cannot
// carry is refused: one whose type is not one the Markdown reads back (paragraph, heading_1
// to heading_3, bulleted, numbered, todo, todo_done, quote, code, divider), or one with a set
// member beyond "block_id", "id", "block_type", "text" and "order" (a to-do's flag, a
// colour). Fails only as sorted_blocks does.
// merge_markdown([{"block_type": "callout", "text": "Hi"}, {"text": "a"}], "Hi\n\nb") keeps
// the callout and gives [{"block_type": "callout", "text": "Hi"},
//                        {"block_type": "paragraph", "text": "b"}].
BlockMerge merge_markdown(const Json& blocks, std::string_view markdown);

// ---- Approvals -------------------------------------------------------------

// Pinned, or of kind "skill".
bool requests_authority(const DocInfo& d);
// Asks for authority and is "approved".
bool is_instruction(const DocInfo& d);
// Named TESSEL_FIRST_NAME and its stripped body is the canonical form (through
// the codec and stripped) of a text of TESSEL_FIRST_SEEDED_BODIES.
bool is_builtin_seed(const DocInfo& d);
// The docs that are no built-in seed doc, order kept.
std::vector<DocInfo> visible_docs(const std::vector<DocInfo>& docs);
// False when any doc's approval is "unknown"; true for no docs.
bool approvals_reported(const std::vector<DocInfo>& docs);
// First 12 hex digits of SHA-256 over the sorted "name|kind|page_id|updated_at"
// lines of the instruction docs, joined by line feeds: "e3b0c44298fc" for none.
std::string instructions_version(const std::vector<DocInfo>& docs);
// The approval state a page detail reports in ["instruction"]["state"]: one of
// the four approval texts, "unknown" for anything else (also for a detail that
// is no object). approval_of({"instruction": {"state": "approved"}}) == "approved".
std::string approval_of(const Json& detail);

// ---- Registry scan ---------------------------------------------------------

// The DocInfo of one page from its listing row and its detail, or none when the
// page's first non-blank block (in "order") is no agent-doc sentinel. Fails when
// a set "order" is no number or a set row/detail is no object.
std::optional<DocInfo> doc_from_page(const Json& page_row, const Json& detail);

struct RegistryOptions {
  int max_pages = MAX_REGISTRY_PAGES;                       // the listing limit
  std::optional<double> budget_seconds{};                   // none: no budget
  std::function<double()> clock = core::monotonic_seconds;  // seconds
  bool dedupe = true;                                       // keep only the first doc of each name
};

struct Registry {
  std::vector<DocInfo> docs{};  // listing order
  Json notes{};                 // object of texts: "truncated", "duplicates", "budget"
};

// Lists the canvas once and fetches each listed page until the budget runs out.
// Engine errors pass through unchanged. Notes, e.g. for a 6.0-second budget:
// "registry scan stopped at its 6s time budget after 1 of 3 pages — the digest
// covers what was read; tessel_docs_refresh runs a full scan"
Registry derive_registry(engine::TesselClient& client, const RegistryOptions& options = {});

// The standing docs one read of the docs canvas gave, or why it gave none: docs
// is none when the read failed or could not read every doc, and error then says
// why ("the docs canvas holds more than 50 pages"); error is none when docs is set.
struct StandingDocs {
  std::optional<std::vector<DocInfo>> docs{};
  std::optional<std::string> error{};

  bool operator==(const StandingDocs&) const = default;
};

// ---- Digest ----------------------------------------------------------------

struct DigestOptions {
  Json cap_chars = DEFAULT_DIGEST_CHARS;  // core::to_int_clamped; at least 200
  std::optional<double> now{};            // seconds since the epoch; none: wall clock
  Json extra{};                           // object merged last; null or {} adds nothing
};

// The standing-docs digest {"note", "instructions_version", "instructions",
// "skills", "requested", "docs", "as_of"[, "more"][, extra...]}, its JSON text
// shortened to the cap by dropping trailing "docs", then "requested", then
// "skills" entries; none when no doc is visible. Fails when cap_chars has no
// integer value or now is out of the calendar's range.
std::optional<Json> build_digest(const std::vector<DocInfo>& docs,
                                 const DigestOptions& options = {});

// A doc's trigger as the digest shows it: its when_to_use when set (unchanged),
// else its first non-blank body line stripped and cut to 120 characters, else "".
std::string one_liner(const DocInfo& d);

// The digest's entry of a doc that waits for approval: {"name", "kind", "state"},
// the state "changed since approved" for an approval of "changed", else "not approved".
Json requested_row(const DocInfo& d);

// The body when it has at most cap characters, else its first cap characters
// (none for a cap of 0 or less) and the truncation marker naming the doc:
// truncated_body("abcdef", 3, "x") ==
//   "abc… [truncated — read tessel_doc_get('x') for the rest]"
std::string truncated_body(std::string_view body, std::int64_t cap, std::string_view name);

// ---- Handshake -------------------------------------------------------------

// Maps a tool name to the name shown on the connection.
using DisplayFn = std::function<std::string(const std::string&)>;

struct HandshakeOptions {
  std::int64_t cap_chars = HANDSHAKE_CHARS;  // budget for the header and the entries
  std::optional<std::string> error{};        // the failed scan's text, when docs is none
  DisplayFn display{};                       // empty: names unchanged
  bool tessel_first = true;                  // put the posture block first
};

// The standing instructions appended to the server instructions: the posture
// block, then the failure sentence, the unreported note, the no-approvals
// sentence or the approved docs in full within the budget and the approved
// skills. docs is none when the start-up scan failed. Raises only what display raises.
// handshake_text(std::nullopt, {.error = "timeout", .tessel_first = false}) ==
//   "Standing instructions could not be read at startup (timeout) — call "
//   "tessel_docs_refresh to load the user's approved instructions."
std::string handshake_text(const std::optional<std::vector<DocInfo>>& docs,
                           const HandshakeOptions& options = {});

// ---- Refresh schedule ------------------------------------------------------

// Decides, one tool call at a time, when the digest is due to be rebuilt: at the
// first tick, then after `calls` ticks or `seconds` since the last build ended,
// and after a failed build once its retry delay passed. Thread-safe; exactly
// one caller gets true per build, and must then call fired() or failed().
class RefreshState {
 public:
  // calls is truncated to an integer (at least 1, at most the int64 bound),
  // minutes converted to seconds (at least 1.0). Fails with ValueError/TypeError for values without
  // a number.
  explicit RefreshState(const Json& calls = DEFAULT_REFRESH_CALLS,
                        const Json& minutes = DEFAULT_REFRESH_MINUTES,
                        std::function<double()> clock = core::monotonic_seconds);

  // Counts one tool call; true when the caller is to build the digest now.
  bool tick() TESSEL_EXCLUDES(lock_);
  // The caller's build succeeded.
  void fired() TESSEL_EXCLUDES(lock_);
  // The caller's build failed; due again after max(retry_seconds, 1.0) seconds
  // or `calls` ticks, whichever comes first, whatever the span.
  void failed(double retry_seconds = RETRY_SECONDS) TESSEL_EXCLUDES(lock_);

  std::int64_t calls() const { return calls_; }
  double seconds() const { return seconds_; }

 private:
  std::int64_t calls_;
  double seconds_;
  std::function<double()> clock_;
  core::Mutex lock_;
  std::int64_t count_ TESSEL_GUARDED_BY(lock_) = 0;
  // The clock reading from which the time test is true.
  std::optional<double> due_at_ TESSEL_GUARDED_BY(lock_);
  bool building_ TESSEL_GUARDED_BY(lock_) = false;
};

// ---- Private helpers (exposed for tests) -----------------------------------

namespace detail {

inline constexpr std::int64_t MIN_DIGEST_CHARS = 200;

}  // namespace detail
}  // namespace tessel::refresh

// DocInfo records may key hashed containers; the hash covers all ten fields.
template <>
struct std::hash<tessel::refresh::DocInfo> {
  std::size_t operator()(const tessel::refresh::DocInfo& d) const noexcept;
};
