// The six doc tools on the docs canvas.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "doctools/doctools.hpp"

namespace tessel::doctools {
namespace {

using refresh::DocInfo;

// The log tessel_learn starts when the docs canvas has none.
constexpr std::string_view LEARNINGS_NAME = "learnings";
// Attempts of one append when the log keeps changing under it.
constexpr int APPEND_ATTEMPTS = 3;

struct Call {
  const std::string& tool;
  const Json& args;
  Session& session;
  std::string canvas;
  std::shared_ptr<engine::TesselClient> docs;

  // The scan of the docs canvas; a complete one tells the session what it holds.
  detail::DocsScan scan() const {
    detail::DocsScan s = detail::scan_docs(*docs);
    if (s.complete()) session.saw_docs(canvas, !refresh::visible_docs(s.docs).empty());
    return s;
  }
};

[[noreturn]] void refuse(const std::string& sentence) { throw ToolInputError(sentence); }

bool given(const Json& args, const char* key) {
  return args.contains(key) && !args.at(key).is_null();
}

// A text argument; none when it is absent or null.
std::optional<std::string> text_arg(const Call& c, const char* key) {
  if (!given(c.args, key)) return std::nullopt;
  const Json& v = c.args.at(key);
  if (!v.is_string()) refuse(std::string(key) + " must be a text — pass it as a JSON string.");
  return v.get<std::string>();
}

std::string required_text(const Call& c, const char* key, const std::string& remedy) {
  std::optional<std::string> v = text_arg(c, key);
  if (!v || core::is_blank(*v)) refuse(c.tool + " needs " + key + " — " + remedy + ".");
  return *v;
}

std::string doc_name(const Call& c) {
  const std::string name =
      required_text(c, "name", "pass the doc's name, such as 'release-checklist'");
  // valid_name lets one final line feed through, which the sentinel would not keep.
  if (!refresh::valid_name(name) || name.back() == '\n') {
    refuse(core::quote(name) +
           " is no valid doc name — use a lower-case slug of 1 to 64 characters from a-z, 0-9, "
           "'.', '_' and '-' that starts with a letter or a digit, such as "
           "'release-checklist'.");
  }
  return name;
}

const DocInfo* find(const detail::DocsScan& scan, const std::string& name) {
  for (const DocInfo& d : scan.docs) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// A doc not found on a canvas listed only in part may still exist past the cut.
void refuse_unseen(const detail::DocsScan& scan, const std::string& name) {
  if (!scan.notes.contains("truncated")) return;
  refuse(core::quote(name) + " is not among the first " +
         std::to_string(refresh::MAX_REGISTRY_PAGES) +
         " pages of the docs canvas, which holds more — writing it could make a second doc of "
         "that name; delete pages that are no longer needed from the docs canvas, then retry.");
}

// "release-checklist" -> "Release checklist".
std::string title_from(std::string_view name) {
  std::string t(name);
  std::replace(t.begin(), t.end(), '-', ' ');
  std::replace(t.begin(), t.end(), '_', ' ');
  if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

// The blocks of a doc page: the sentinel, then the body.
Json doc_blocks(std::string_view name, std::string_view kind,
                const refresh::SentinelOptions& sentinel, std::string_view body) {
  Json blocks = Json::array();
  blocks.push_back(
      {{"block_type", "paragraph"}, {"text", refresh::make_sentinel(name, kind, sentinel)}});
  for (Json& b : refresh::markdown_to_blocks(body)) blocks.push_back(std::move(b));
  return blocks;
}

// Creates a page on the docs canvas; the first page on a missing canvas creates
// it, and the guide doc is seeded there first.
Json create_doc(const Call& c, const detail::DocsScan& scan, const std::string& name,
                const std::string& title, const Json& blocks) {
  if (scan.missing && name != refresh::GUIDE_DOC_NAME) {
    c.docs->create_page(
        title_from(refresh::GUIDE_DOC_NAME),
        doc_blocks(refresh::GUIDE_DOC_NAME, "doc",
                   {.when_to_use = std::string(refresh::GUIDE_DOC_WHEN)}, refresh::GUIDE_DOC_BODY));
  }
  Json detail = c.docs->create_page(title, blocks);
  c.session.saw_docs(c.canvas, true);
  return detail;
}

Json member_or_null(const Json& detail, const char* key) {
  return detail.is_object() && detail.contains(key) ? detail.at(key) : Json();
}

bool is_conflict(const engine::StatusError& e) { return e.response().status == 409; }

// ---- tessel_docs_refresh ---------------------------------------------------

Json docs_refresh(Call& c) {
  const detail::DocsScan scan = c.scan();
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
      requested.push_back({{"name", d.name}, {"kind", d.kind}});
    }
  }
  Json out = {{"instructions", std::move(instructions)},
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
  const std::optional<std::string> kind = text_arg(c, "kind");
  if (kind && std::find(refresh::DOC_KINDS.begin(), refresh::DOC_KINDS.end(), *kind) ==
                  refresh::DOC_KINDS.end()) {
    refuse("kind must be one of ['doc', 'skill', 'learnings'], not " + core::quote(*kind) +
           " — or omit it to list every kind.");
  }
  const detail::DocsScan scan = c.scan();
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
  const detail::DocsScan scan = c.scan();
  const DocInfo* d = find(scan, name);
  if (!d) {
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

Json doc_save(Call& c) {
  const std::string name = doc_name(c);
  const std::string kind = required_text(c, "kind", "pass 'doc' or 'skill'");
  if (kind == "learnings") {
    refuse(
        "learnings are written with tessel_learn, which appends a dated entry — save a doc "
        "with kind='doc' or kind='skill'.");
  }
  if (kind != "doc" && kind != "skill") {
    refuse("kind must be 'doc' or 'skill', not " + core::quote(kind) +
           " — use 'doc' for a standing doc and 'skill' for a procedure.");
  }
  const std::string body = required_text(c, "body", "pass the doc's Markdown text");
  check_length("the body", body, refresh::MAX_DOC_CHARS,
               "shorten it or split it into several docs");
  const std::optional<std::string> when_given = text_arg(c, "when_to_use");
  if (when_given) check_trigger("doc", *when_given);
  const std::optional<std::string> title_given = text_arg(c, "title");
  // A text such as "false" would read as a request for authority.
  if (given(c.args, "pinned") && !c.args.at("pinned").is_boolean()) {
    refuse("pinned must be true or false — pass it as a JSON boolean.");
  }
  const Json expected = member_or_null(c.args, "expected_updated_at");

  const detail::DocsScan scan = c.scan();
  const DocInfo* existing = find(scan, name);
  if (!existing) refuse_unseen(scan, name);
  if (existing && existing->kind == "learnings") {
    refuse(core::quote(name) +
           " is a learnings log, which is never overwritten — add to it with tessel_learn.");
  }
  if (existing && !core::truthy(expected)) {
    refuse(core::quote(name) +
           " already exists — read it with tessel_doc_get, revise that text and pass its "
           "updated_at as expected_updated_at.");
  }
  // A revision keeps what it does not restate.
  const std::string when_to_use = when_given ? *when_given : existing ? existing->when_to_use : "";
  check_trigger(kind, when_to_use);
  const bool pinned = given(c.args, "pinned") ? c.args.at("pinned").get<bool>()
                      : existing              ? existing->pinned
                                              : false;
  const std::string title = title_given && !core::is_blank(*title_given) ? *title_given
                            : existing                                   ? existing->title
                                                                         : title_from(name);
  const Json blocks = doc_blocks(
      name, kind, {.when_to_use = when_to_use, .pinned = pinned, .v = existing ? existing->v : 1},
      body);

  Json detail;
  if (existing) {
    try {
      detail = c.docs->update_page(existing->page_id, title, blocks, expected);
    } catch (const engine::StatusError& e) {
      if (!is_conflict(e)) throw;
      refuse(core::quote(name) +
             " changed since the version you revised — nothing was saved; read it again with "
             "tessel_doc_get, merge your change into the current text and save it with the new "
             "updated_at.");
    }
  } else {
    detail = create_doc(c, scan, name, title, blocks);
  }
  return {{"name", name},
          {"kind", kind},
          {"approval", refresh::approval_of(detail)},
          {"updated_at", member_or_null(detail, "updated_at")}};
}

// ---- tessel_doc_delete -----------------------------------------------------

Json doc_delete(Call& c) {
  const std::string name = doc_name(c);
  const detail::DocsScan scan = c.scan();
  const DocInfo* d = find(scan, name);
  bool deleted = false;
  if (d) {
    try {
      c.docs->delete_page(d->page_id);
      deleted = true;
    } catch (const engine::StatusError& e) {
      if (e.response().status != 404) throw;
    }
  }
  if (scan.complete()) {
    const std::vector<DocInfo> visible = refresh::visible_docs(scan.docs);
    c.session.saw_docs(c.canvas, std::any_of(visible.begin(), visible.end(), [&](const DocInfo& v) {
                         return !deleted || v.page_id != d->page_id;
                       }));
  }
  return {{"name", name}, {"deleted", deleted}};
}

// ---- tessel_learn ----------------------------------------------------------

// "2026-12-19" (UTC).
std::string utc_date(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

std::size_t entries_of(const Json& detail) {
  const Json blocks = member_or_null(detail, "blocks");
  if (!blocks.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(blocks.begin(), blocks.end(), [](const Json& b) {
    return b.is_object() && b.value("block_type", "") == "bulleted";
  }));
}

// The page's blocks in their order, without it (the engine numbers what it is sent).
Json blocks_in_order(const Json& detail) {
  std::vector<Json> rows;
  const Json blocks = member_or_null(detail, "blocks");
  if (blocks.is_array()) {
    for (const Json& b : blocks) {
      if (b.is_object()) rows.push_back(b);
    }
  }
  const auto key = [](const Json& b) {
    return b.contains("order") && core::truthy(b.at("order")) ? core::to_float(b.at("order")) : 0.0;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Json& a, const Json& b) { return key(a) < key(b); });
  Json out = Json::array();
  for (Json& b : rows) {
    b.erase("order");
    out.push_back(std::move(b));
  }
  return out;
}

// Appends the entry as the page's last block, guarded by the updated_at it was
// read with, so nothing written meanwhile is lost.
Json append_entry(const Call& c, const std::string& page_id, const std::string& entry) {
  for (int attempt = 0; attempt < APPEND_ATTEMPTS; ++attempt) {
    const Json page = c.docs->get_page(page_id);
    Json blocks = blocks_in_order(page);
    blocks.push_back({{"block_type", "bulleted"}, {"text", entry}});
    const Json title = member_or_null(page, "title");
    try {
      return c.docs->update_page(page_id, title.is_string() ? title.get<std::string>() : "", blocks,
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
  const std::string lesson = core::join(
      core::split_ws(required_text(c, "lesson", "pass what happened and what to do next time")),
      " ");
  check_length("the lesson", lesson, refresh::MAX_DOC_CHARS, "state it in one or two sentences");
  const std::optional<std::string> topic = text_arg(c, "topic");
  std::string entry = utc_date(c.session.wall_time());
  if (topic && !core::is_blank(*topic)) {
    entry += " (" + core::join(core::split_ws(*topic), " ") + ")";
  }
  entry += ": " + lesson;

  const detail::DocsScan scan = c.scan();
  const DocInfo* log = nullptr;
  for (const DocInfo& d : scan.docs) {
    if (d.kind == "learnings") {
      log = &d;
      break;
    }
  }
  Json detail;
  if (log) {
    detail = append_entry(c, log->page_id, entry);
  } else {
    const std::string name(LEARNINGS_NAME);
    refuse_unseen(scan, name);
    if (const DocInfo* taken = find(scan, name)) {
      refuse("the doc " + core::quote(name) + " is of kind " + core::quote(taken->kind) +
             ", so the learnings log cannot take its name — rename or delete that doc, then "
             "call tessel_learn again.");
    }
    Json blocks = doc_blocks(name, "learnings", {}, "");
    blocks.push_back({{"block_type", "bulleted"}, {"text", entry}});
    detail = create_doc(c, scan, name, title_from(name), blocks);
  }
  return {{"name", log ? log->name : std::string(LEARNINGS_NAME)},
          {"entries", entries_of(detail)},
          {"updated_at", member_or_null(detail, "updated_at")}};
}

struct DocTool {
  std::string_view name;
  Json (*run)(Call&);
  bool writes = false;
};
constexpr DocTool DOC_TOOLS[] = {
    {"tessel_docs_refresh", docs_refresh},
    {"tessel_doc_list", doc_list},
    {"tessel_doc_get", doc_get},
    {"tessel_doc_save", doc_save, true},
    {"tessel_doc_delete", doc_delete, true},
    {"tessel_learn", learn, true},
};

const DocTool* doc_tool(std::string_view name) {
  for (const DocTool& t : DOC_TOOLS) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

bool is_doc_tool(std::string_view name) { return doc_tool(name) != nullptr; }

Json run_doc_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                  Session& session) {
  const DocTool* tool = doc_tool(name);
  if (!tool) throw LookupError("no doc tool " + core::quote(name));
  const Json& a = args.is_object() ? args : core::empty_object();
  Call c{
      .tool = name, .args = a, .session = session, .canvas = session.config().canvas, .docs = {}};
  if (given(a, "canvas")) {
    const Json& v = a.at("canvas");
    if (!v.is_string() || core::is_blank(v.get<std::string>())) {
      refuse("canvas must be the name of a canvas — omit it for the configured docs canvas.");
    }
    c.canvas = v.get<std::string>();
  }
  c.docs = client.with_canvas(c.canvas);
  if (!tool->writes) return tool->run(c);
  // One doc write at a time: each reads the canvas and then writes, and two that
  // overlapped would both create the missing guide or learnings log.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  return tool->run(c);
}

}  // namespace tessel::doctools
