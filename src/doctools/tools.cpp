// The six doc tools on the docs canvas.
#include <algorithm>
#include <ctime>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "core/tool_args.hpp"
#include "doctools/doctools.hpp"
#include "explain/explain.hpp"

namespace tessel::doctools {
namespace {

using refresh::DocInfo;

// The log tessel_learn starts when the docs canvas has none.
constexpr std::string_view LEARNINGS_NAME = "learnings";
// Whose writes tessel_learn holds: no doc name, so no save or delete shares it.
constexpr std::string_view LOG_KEY = " learnings log";
// Attempts of one append when the log keeps changing under it.
constexpr int APPEND_ATTEMPTS = 3;
// What a write to a doc that is not found on a canvas listed in part could do.
constexpr std::string_view MAY_DUPLICATE = "writing it could make a second doc of that name";

// Ends a call whose stop was requested before its next write is sent, so that
// nothing of it is sent.
void before_write() {
  if (engine::current_stop().stop_requested()) {
    throw engine::Cancelled("the call was cancelled before its write was sent", std::nullopt,
                            false);
  }
}

struct Call {
  const std::string& tool;
  const Json& args;
  DocsState& state;
  std::string canvas;
  std::shared_ptr<engine::TesselClient> docs;

  // The scan of the docs canvas; a complete one tells the state what it holds.
  DocsScan scan() const {
    DocsScan s = scan_docs(*docs);
    if (s.complete()) state.saw_docs(canvas, !refresh::visible_docs(s.docs).empty());
    return s;
  }
  Json create(const std::string& title, const Json& blocks) const {
    before_write();
    return docs->create_page(title, blocks);
  }
  Json update(const std::string& page_id, const std::string& title, const Json& blocks,
              const Json& expected) const {
    before_write();
    return docs->update_page(page_id, title, blocks, expected);
  }
  void remove(const std::string& page_id) const {
    before_write();
    docs->delete_page(page_id);
  }
};

[[noreturn]] void refuse(const std::string& sentence) { throw ToolInputError(sentence); }

// Holds the writes of one doc for this call, or refuses when another call of
// this connection keeps writing it past the wait; `what` names it in the refusal.
DocsState::WriteHold hold(const Call& c, const std::string& doc, const std::string& what) {
  std::optional<DocsState::WriteHold> held = c.state.hold_writes(c.canvas, doc);
  if (held) return std::move(*held);
  before_write();
  refuse("another call is still writing " + what + ", and the engine has not answered it within " +
         core::format_seconds(c.state.options().write_wait_seconds) +
         " s — nothing was written; call " + c.tool + " again in a moment.");
}

std::string doc_name(const Call& c) {
  const std::string name = core::required_text(c.args, c.tool, "name",
                                               "pass the doc's name, such as 'release-checklist'");
  // valid_name lets one final line feed through, which the sentinel would not keep.
  if (!refresh::valid_name(name) || name.back() == '\n') {
    refuse(core::quote(name) +
           " is no valid doc name — use a lower-case slug of 1 to 64 characters from a-z, 0-9, "
           "'.', '_' and '-' that starts with a letter or a digit, such as "
           "'release-checklist'.");
  }
  return name;
}

// The doc of that name readers see: the first listed.
const DocInfo* find(const DocsScan& scan, const std::string& name) {
  for (const DocInfo& d : scan.docs) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The learnings log tessel_learn appends to: the first listed.
const DocInfo* find_log(const DocsScan& scan) {
  for (const DocInfo& d : scan.docs) {
    if (d.kind == "learnings") return &d;
  }
  return nullptr;
}

// A doc not found on a canvas listed only in part may still exist past the cut;
// `consequence` says what that means for this call.
void refuse_unseen(const DocsScan& scan, const std::string& name, std::string_view consequence) {
  if (!scan.notes.contains("truncated")) return;
  refuse(core::quote(name) + " is not among the first " +
         std::to_string(refresh::MAX_REGISTRY_PAGES) +
         " pages of the docs canvas, which holds more — " + std::string(consequence) +
         "; delete pages that are no longer needed from the docs canvas, then retry.");
}

// "release-checklist" -> "Release checklist".
std::string title_from(std::string_view name) {
  std::string t(name);
  std::replace(t.begin(), t.end(), '-', ' ');
  std::replace(t.begin(), t.end(), '_', ' ');
  if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

// The blocks of a doc page: the sentinel, then the body's blocks.
Json doc_blocks(std::string_view name, std::string_view kind,
                const refresh::SentinelOptions& sentinel, Json body) {
  Json blocks = Json::array();
  blocks.push_back(
      {{"block_type", "paragraph"}, {"text", refresh::make_sentinel(name, kind, sentinel)}});
  for (Json& b : body) blocks.push_back(std::move(b));
  return blocks;
}

Json member_or_null(const Json& detail, const char* key) {
  return detail.is_object() && detail.contains(key) ? detail.at(key) : Json();
}

// The text form of a member, "" when it is empty.
std::string text_of(const Json& mapping, const char* key) {
  const Json v = member_or_null(mapping, key);
  return core::truthy(v) ? core::text_form(v) : "";
}

// The page id of a detail; "" when it has none.
std::string page_id_of(const Json& detail) { return text_of(detail, "page_id"); }

// True when readers see another page than ours, whose id is known.
bool lost(const DocInfo* shown, const std::string& ours) {
  return shown != nullptr && !ours.empty() && shown->page_id != ours;
}

struct Created {
  Json detail;     // the new page's
  std::string id;  // its page id ("" when the engine gave none)
  DocsScan after;  // the canvas once it was written
};

// Creates a doc page. On a canvas that holds no visible doc the guide is seeded
// first. Other agents may create a page of the same doc at the same moment: the
// scan after the write tells which one readers see (the first listed), and a
// guide of ours that is not that one is removed again.
Created create_doc(const Call& c, const DocsScan& before, const std::string& title,
                   const Json& blocks) {
  std::optional<std::string> guide;
  if (before.complete() && refresh::visible_docs(before.docs).empty()) {
    guide = page_id_of(c.create(title_from(refresh::GUIDE_DOC_NAME),
                                doc_blocks(refresh::GUIDE_DOC_NAME, "doc",
                                           {.when_to_use = std::string(refresh::GUIDE_DOC_WHEN)},
                                           refresh::seeded_blocks(refresh::GUIDE_DOC_BODY))));
  }
  Json detail = c.create(title, blocks);
  c.state.saw_docs(c.canvas, true);
  DocsScan after = c.scan();
  if (guide && lost(find(after, std::string(refresh::GUIDE_DOC_NAME)), *guide)) c.remove(*guide);
  std::string id = page_id_of(detail);
  return {std::move(detail), std::move(id), std::move(after)};
}

bool is_conflict(const engine::StatusError& e) { return e.response().status == 409; }

// ---- tessel_docs_refresh ---------------------------------------------------

Json docs_refresh(Call& c) {
  const DocsScan scan = c.scan();
  const std::vector<DocInfo> docs = refresh::visible_docs(scan.docs);
  const bool reported = refresh::approvals_reported(docs);
  Json instructions = Json::array();
  Json skills = Json::array();
  Json requested = Json::array();
  for (const DocInfo& d : docs) {
    if (reported && refresh::is_instruction(d)) {
      if (d.kind == "skill") {
        skills.push_back({{"name", d.name}, {"when_to_use", refresh::one_liner(d)}});
      } else {
        instructions.push_back(
            {{"name", d.name},
             {"body", refresh::truncated_body(d.body, refresh::MAX_DOC_CHARS, d.name)}});
      }
    } else if (refresh::requests_authority(d)) {
      requested.push_back(refresh::requested_row(d));
    }
  }
  // The version the digest announces, so an agent can tell which one it loaded.
  Json out = {
      {"instructions_version", reported ? Json(refresh::instructions_version(docs)) : Json()},
      {"instructions", std::move(instructions)},
      {"skills", std::move(skills)},
      {"requested", std::move(requested)}};
  if (docs.empty() && scan.complete()) out["setup"] = refresh::SETUP_NOTE;
  if (!docs.empty() && !reported) out["note"] = refresh::UNREPORTED_NOTE;
  if (!scan.notes.empty()) out["notes"] = scan.notes;
  return out;
}

// ---- tessel_doc_list and tessel_doc_get ------------------------------------

Json doc_fields(const DocInfo& d) {
  return {{"name", d.name},
          {"kind", d.kind},
          {"title", d.title},
          {"when_to_use", d.when_to_use},
          {"pinned", d.pinned},
          {"approval", d.approval},
          {"updated_at", d.updated_at}};
}

Json doc_list(Call& c) {
  const std::optional<std::string> kind = core::text_arg(c.args, "kind");
  if (kind && std::find(refresh::DOC_KINDS.begin(), refresh::DOC_KINDS.end(), *kind) ==
                  refresh::DOC_KINDS.end()) {
    refuse("kind must be one of ['doc', 'skill', 'learnings'], not " + core::quote(*kind) +
           " — or omit it to list every kind.");
  }
  const DocsScan scan = c.scan();
  Json rows = Json::array();
  for (const DocInfo& d : refresh::visible_docs(scan.docs)) {
    if (!kind || d.kind == *kind) rows.push_back(doc_fields(d));
  }
  Json out = {{"docs", std::move(rows)}};
  if (!scan.notes.empty()) out["notes"] = scan.notes;
  return out;
}

Json doc_get(Call& c) {
  const std::string name = doc_name(c);
  const DocsScan scan = c.scan();
  const DocInfo* d = find(scan, name);
  if (!d) {
    refuse_unseen(scan, name, "it may be on a later page, which is not read");
    refuse("there is no doc named " + core::quote(name) +
           " — tessel_doc_list shows every saved doc.");
  }
  Json out = doc_fields(*d);
  out["body"] = d->body;
  return out;
}

// ---- tessel_doc_save -------------------------------------------------------

// Refuses a text over `limit` characters: "the body has 24,001 characters, over
// the limit of 24,000 — shorten it or split it into several docs."
void check_length(const std::string& what, const std::string& text, std::int64_t limit,
                  const std::string& remedy) {
  const auto n = static_cast<std::int64_t>(core::cp_len(text));
  if (n <= limit) return;
  refuse(what + " has " + core::thousands(n) + " characters, over the limit of " +
         core::thousands(limit) + " — " + remedy + ".");
}

void check_trigger(const std::string& kind, const std::string& when_to_use) {
  check_length("when_to_use", when_to_use, refresh::MAX_WHEN_TO_USE,
               "shorten the trigger to what a session needs to decide whether to load it");
  const std::vector<std::string> lines = core::split_lines(when_to_use);
  if (!when_to_use.empty() && (lines.size() != 1 || lines[0] != when_to_use)) {
    refuse(
        "when_to_use must be one line — put the trigger on a single line and the details in "
        "the body.");
  }
  if (kind == "skill" && core::is_blank(when_to_use)) {
    refuse(
        "a skill needs a when_to_use trigger — pass one line that says when a session should "
        "load it.");
  }
}

// "the callout block 'Careful: the staging…'": a block as a refusal names it.
std::string block_named(const Json& block) {
  const std::string type = text_of(block, "block_type");
  std::string out = "the " + (type.empty() ? std::string("paragraph") : type) + " block";
  const std::string start = core::strip(text_of(block, "text"));
  if (start.empty()) return out;
  constexpr std::size_t SHOWN = 40;
  const bool cut = core::cp_len(start) > SHOWN;
  return out + " " + core::quote(core::cp_prefix(start, SHOWN) + (cut ? "…" : ""));
}

// A body block shaped like a Tessel sentinel is left out of every reading of
// the doc, so saving it would hide text.
void refuse_hidden(const Json& body_blocks) {
  for (const Json& b : body_blocks) {
    if (refresh::is_product_sentinel(text_of(b, "text"))) {
      refuse("the body holds " + block_named(b) +
             ", which starts like a Tessel sentinel ({\"__tessel_…__\": …) — no reader of the doc "
             "would see it, so nothing was saved; reword the start of that block or leave it out.");
    }
  }
}

[[noreturn]] void refuse_stale(const std::string& name) {
  refuse(core::quote(name) +
         " changed since the version you revised — nothing was saved; read it again with "
         "tessel_doc_get, merge your change into the current text and save it with the new "
         "updated_at.");
}

// Writes a revision onto the version it revised: blocks the body leaves as they
// were stay as the page holds them; an edit that would flatten one the Markdown
// cannot carry is refused.
Json revise(const Call& c, const DocInfo& existing, const std::string& kind,
            const refresh::SentinelOptions& sentinel, const std::string& title,
            const std::string& body, const std::string& expected) {
  const Json page = c.docs->get_page(existing.page_id);
  if (member_or_null(page, "updated_at") != Json(expected)) refuse_stale(existing.name);
  Json current = refresh::blocks_in_order(member_or_null(page, "blocks"));
  // The first block with text is the doc's sentinel; the body follows.
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (!core::is_blank(text_of(*it, "text"))) {
      current.erase(it);
      break;
    }
  }
  refresh::BlockMerge merged = refresh::merge_markdown(current, body);
  if (merged.refused) {
    refuse(core::quote(existing.name) + " holds " + block_named(merged.refused->block) +
           ", whose styling its Markdown cannot carry, and your revision changes or removes it "
           "— nothing was saved; keep that block's lines as tessel_doc_get gave them, or ask the "
           "user to change the block in the Tessel app.");
  }
  const Json blocks = doc_blocks(existing.name, kind, sentinel, std::move(merged.blocks));
  try {
    return c.update(existing.page_id, title, blocks, expected);
  } catch (const engine::StatusError& e) {
    if (!is_conflict(e)) throw;
    refuse_stale(existing.name);
  }
}

Json doc_save(Call& c) {
  const std::string name = doc_name(c);
  const std::string kind = core::required_text(c.args, c.tool, "kind", "pass 'doc' or 'skill'");
  if (kind == "learnings") {
    refuse(
        "learnings are written with tessel_learn, which appends a dated entry — save a doc "
        "with kind='doc' or kind='skill'.");
  }
  if (kind != "doc" && kind != "skill") {
    refuse("kind must be 'doc' or 'skill', not " + core::quote(kind) +
           " — use 'doc' for a standing doc and 'skill' for a procedure.");
  }
  const std::string body =
      core::required_text(c.args, c.tool, "body", "pass the doc's Markdown text");
  check_length("the body", body, refresh::MAX_DOC_CHARS,
               "shorten it or split it into several docs");
  Json body_blocks = refresh::markdown_to_blocks(body);
  refuse_hidden(body_blocks);
  const std::optional<std::string> when_given = core::text_arg(c.args, "when_to_use");
  if (when_given) check_trigger("doc", *when_given);
  const std::optional<std::string> title_given = core::text_arg(c.args, "title");
  // A text such as "false" would read as a request for authority.
  if (core::given(c.args, "pinned") && !c.args.at("pinned").is_boolean()) {
    refuse("pinned must be true or false — pass it as a JSON boolean.");
  }
  const std::optional<std::string> expected = core::text_arg(c.args, "expected_updated_at");

  const DocsState::WriteHold held = hold(c, name, core::quote(name));
  const DocsScan scan = c.scan();
  const DocInfo* existing = find(scan, name);
  if (!existing) refuse_unseen(scan, name, MAY_DUPLICATE);
  if (existing && existing->kind == "learnings") {
    refuse(core::quote(name) +
           " is a learnings log, which is never overwritten — add to it with tessel_learn.");
  }
  if (existing && !(expected && !expected->empty())) {
    refuse(core::quote(name) +
           " already exists — read it with tessel_doc_get, revise that text and pass its "
           "updated_at as expected_updated_at.");
  }
  // A revision keeps what it does not restate.
  const std::string when_to_use = when_given ? *when_given : existing ? existing->when_to_use : "";
  check_trigger(kind, when_to_use);
  const bool pinned = core::given(c.args, "pinned") ? c.args.at("pinned").get<bool>()
                      : existing                    ? existing->pinned
                                                    : false;
  const std::string title = title_given && !core::is_blank(*title_given) ? *title_given
                            : existing                                   ? existing->title
                                                                         : title_from(name);
  const refresh::SentinelOptions sentinel{
      .when_to_use = when_to_use, .pinned = pinned, .v = existing ? existing->v : 1};

  Json detail;
  if (existing) {
    detail = revise(c, *existing, kind, sentinel, title, body, *expected);
  } else {
    Created made =
        create_doc(c, scan, title, doc_blocks(name, kind, sentinel, std::move(body_blocks)));
    if (lost(find(made.after, name), made.id)) {
      c.remove(made.id);
      refuse(core::quote(name) +
             " was saved by another agent at the same moment, and theirs is the one kept — "
             "yours was removed, so nothing was saved; read theirs with tessel_doc_get, merge "
             "your text into it and save it with its updated_at as expected_updated_at.");
    }
    detail = std::move(made.detail);
  }
  return {{"name", name},
          {"kind", kind},
          {"approval", refresh::approval_of(detail)},
          {"updated_at", member_or_null(detail, "updated_at")}};
}

// ---- tessel_doc_delete -----------------------------------------------------

Json doc_delete(Call& c) {
  const std::string name = doc_name(c);
  const DocsState::WriteHold held = hold(c, name, core::quote(name));
  const DocsScan scan = c.scan();
  const DocInfo* d = find(scan, name);
  if (!d)
    refuse_unseen(scan, name,
                  "it may be on a later page, which is not read, so nothing was deleted");
  bool deleted = false;
  if (d) {
    try {
      c.remove(d->page_id);
      deleted = true;
    } catch (const engine::StatusError& e) {
      if (e.response().status != 404) throw;
    }
  }
  if (scan.complete()) {
    const std::vector<DocInfo> visible = refresh::visible_docs(scan.docs);
    c.state.saw_docs(c.canvas, std::any_of(visible.begin(), visible.end(), [&](const DocInfo& v) {
                       return !deleted || v.page_id != d->page_id;
                     }));
  }
  return {{"name", name}, {"deleted", deleted}};
}

// ---- tessel_learn ----------------------------------------------------------

std::size_t entries_of(const Json& detail) {
  const Json blocks = member_or_null(detail, "blocks");
  if (!blocks.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(blocks.begin(), blocks.end(), [](const Json& b) {
    return b.is_object() && b.value("block_type", "") == "bulleted";
  }));
}

// Appends the entry as the page's last block, guarded by the updated_at it was
// read with, so nothing written meanwhile is lost.
Json append_entry(const Call& c, const std::string& page_id, const std::string& entry) {
  for (int attempt = 0; attempt < APPEND_ATTEMPTS; ++attempt) {
    const Json page = c.docs->get_page(page_id);
    Json blocks = refresh::blocks_in_order(member_or_null(page, "blocks"));
    blocks.push_back({{"block_type", "bulleted"}, {"text", entry}});
    const Json title = member_or_null(page, "title");
    try {
      return c.update(page_id, title.is_string() ? title.get<std::string>() : "", blocks,
                      member_or_null(page, "updated_at"));
    } catch (const engine::StatusError& e) {
      if (!is_conflict(e)) throw;
    }
  }
  refuse(
      "the learnings log kept changing while the lesson was added — nothing was overwritten; "
      "call tessel_learn again.");
}

Json learn(Call& c) {
  // One line: a bullet's line breaks would read back as several entries.
  const std::string lesson =
      core::join(core::split_ws(core::required_text(c.args, c.tool, "lesson",
                                                    "pass what happened and what to do next time")),
                 " ");
  check_length("the lesson", lesson, refresh::MAX_DOC_CHARS, "state it in one or two sentences");
  const std::optional<std::string> topic = core::text_arg(c.args, "topic");
  std::string entry = core::utc_date(c.state.wall_time());
  if (topic && !core::is_blank(*topic)) {
    entry += " (" + core::join(core::split_ws(*topic), " ") + ")";
  }
  entry += ": " + lesson;

  const DocsState::WriteHold held = hold(c, std::string(LOG_KEY), "the learnings log");
  const DocsScan scan = c.scan();
  if (const DocInfo* log = find_log(scan)) {
    const Json detail = append_entry(c, log->page_id, entry);
    return {{"name", log->name},
            {"entries", entries_of(detail)},
            {"updated_at", member_or_null(detail, "updated_at")}};
  }
  const std::string name(LEARNINGS_NAME);
  refuse_unseen(scan, name, MAY_DUPLICATE);
  if (const DocInfo* taken = find(scan, name)) {
    refuse("the doc " + core::quote(name) + " is of kind " + core::quote(taken->kind) +
           ", so the learnings log cannot take its name — rename or delete that doc, then "
           "call tessel_learn again.");
  }
  Json body = Json::array({{{"block_type", "bulleted"}, {"text", entry}}});
  Created made =
      create_doc(c, scan, title_from(name), doc_blocks(name, "learnings", {}, std::move(body)));
  Json detail = std::move(made.detail);
  std::string log_name = name;
  // Another agent started a log at the same moment and readers see theirs: the
  // lesson moves there.
  if (const DocInfo* shown = find_log(made.after); lost(shown, made.id)) {
    detail = append_entry(c, shown->page_id, entry);
    log_name = shown->name;
    c.remove(made.id);
  }
  return {{"name", log_name},
          {"entries", entries_of(detail)},
          {"updated_at", member_or_null(detail, "updated_at")}};
}

struct DocTool {
  std::string_view name;
  Json (*run)(Call&);
};
constexpr DocTool DOC_TOOLS[] = {
    {"tessel_docs_refresh", docs_refresh}, {"tessel_doc_list", doc_list},
    {"tessel_doc_get", doc_get},           {"tessel_doc_save", doc_save},
    {"tessel_doc_delete", doc_delete},     {"tessel_learn", learn},
};

const DocTool* doc_tool(std::string_view name) {
  for (const DocTool& t : DOC_TOOLS) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

bool is_doc_tool(std::string_view name) { return doc_tool(name) != nullptr; }

std::optional<std::string> read_call(std::string_view name, const Json& args) {
  if (name != "tessel_doc_save" && name != "tessel_doc_delete") return std::nullopt;
  const Json doc = member_or_null(args, "name");
  if (!doc.is_string()) return std::nullopt;
  const Json canvas = member_or_null(args, "canvas");
  return explain::call("tessel_doc_get",
                       canvas.is_string() ? std::optional(canvas.get<std::string>()) : std::nullopt,
                       {{"name", doc}});
}

Json run_doc_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                  DocsState& docs) {
  const DocTool* tool = doc_tool(name);
  if (!tool) throw LookupError("no doc tool " + core::quote(name));
  const Json& a = args.is_object() ? args : core::empty_object();
  Call c{.tool = name,
         .args = a,
         .state = docs,
         .canvas = core::canvas_arg(a, core::CanvasRule::docs).value_or(docs.config().canvas),
         .docs = {}};
  c.docs = client.with_canvas(c.canvas);
  return tool->run(c);
}

}  // namespace tessel::doctools
