/*
 * Runs the three sync tools, which carry docs and pages between Tessel and files under the export
 * root. run_sync_tool finds the tool in a table, checks the root and hands the call over as a Run.
 * An export renders Markdown, takes the root's lock, passes the target through a Fence, writes the
 * file, then saves the manifest and commits. An import goes the other way, and uses the hash and
 * updated_at that the export noted in the manifest to tell whether the file or the page has
 * changed since. The manifest is therefore loaded, changed and saved under one hold of the lock.
 */
#include "synctools/synctools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "core/tool_args.hpp"
#include "doctools/doctools.hpp"
#include "explain/explain.hpp"
#include "refresh/refresh.hpp"
#include "synctools/internal.hpp"

namespace tessel::synctools {
namespace {

namespace fs = std::filesystem;
using detail::DIR_REMEDY;
using detail::entry_text;
using detail::exported_content;
using detail::Fence;
using detail::page_updated;
using detail::PATH_REMEDY;
using detail::refusing;
using detail::Use;

constexpr std::string_view SECTION_REMEDY =
    "Choose a section name without '--', line breaks or control characters.";
constexpr std::string_view STALE_REMEDY =
    " changed in Tessel since it was exported, so importing would overwrite that change — "
    "export it again, merge your edits into the new file, then import it.";

// One call of a sync tool.
struct Run {
  // The members are references to the arguments of run_sync_tool, so a Run must not outlive that
  // call.
  const std::string& tool;
  engine::TesselClient& client;
  const Json& args;
  const SyncSettings& s;
  const std::string& docs_canvas;
};

// An optional text argument: none when missing, null or blank.
std::optional<std::string> text_arg(const Run& r, std::string_view key) {
  std::optional<std::string> value = core::text_arg(r.args, key);
  if (value && core::is_blank(*value)) return std::nullopt;
  return value;
}

// The page of that id; a page the engine says is gone (a 404 without the
// missing-canvas signal) is refused, naming the listing that shows what exists.
Json fetch_page(engine::TesselClient& pages, const std::string& page_id,
                const std::string& canvas) {
  try {
    return pages.get_page(page_id);
  } catch (const engine::StatusError& e) {
    // A 404 that means the canvas itself is missing is passed on as it is, since blaming the page
    // id would mislead. Other statuses pass through too.
    if (e.response().status != 404 || engine::canvas_missing(e.response())) throw;
    throw ToolInputError(explain::not_found(
        "page", page_id, canvas, {"it was deleted", "the id or name does not exist in this canvas"},
        explain::call("tessel_page_list", canvas)));
  }
}

// Null becomes "", the same value entry_text gives for a missing member, so a page without a date
// still compares equal to its manifest entry on import.
std::string updated_text(const Json& v) { return v.is_null() ? "" : core::text_form(v); }

// A missing or empty title gives the fallback. Export and import both pass the page id, so the
// title sent back on an import is never empty for want of one on the page.
std::string page_title(const Json& page, const std::string& fallback) {
  const auto it = page.find("title");
  if (it == page.end() || !core::truthy(*it)) return fallback;
  return core::text_form(*it);
}

// A page's Markdown with the line ends every export writes and hashes.
std::string page_markdown(const Json& page) {
  return export_::universal_newlines(
      refresh::blocks_to_markdown(page.value("blocks", Json::array())));
}

// A managed file's text with the line ends every export writes and hashes.
std::string managed_text(const Json& meta, std::string_view body) {
  return export_::universal_newlines(export_::render_managed_file(meta, body));
}

// Saves the manifest when it differs from what was loaded.
void save_if_changed(const SyncSettings& s, const Json& before, const Json& after) {
  // Compared as saved: a loaded manifest's keys come back sorted, a noted entry's do not.
  if (core::manifest_text(before) == core::manifest_text(after)) return;
  const std::string name(export_::MANIFEST_NAME);
  refusing([&] { return export_::manifest_save(s.root, after); }, name, PATH_REMEDY);
}

// Commits the files of the call, written now or unchanged, and the manifest when there is one:
// a file that an earlier call wrote but could not commit (a hook refused, the process was
// killed) is committed with them, and git answers "clean" only when none of them differs.
Json commit(const SyncSettings& s, std::vector<std::string> paths, const std::string& message) {
  export_::pause_at("commit");
  // With git off the result still has its "commit" member, holding null.
  if (!s.git) return nullptr;
  struct stat st;
  // The manifest may not exist, for example when a first docs export finds no docs and so saves
  // nothing. Naming it to git only when it is a regular file keeps such a call from listing a path
  // that is not there.
  if (::lstat((s.root / export_::MANIFEST_NAME).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    paths.emplace_back(export_::MANIFEST_NAME);
  }
  return export_::git_commit(s.root, paths, message);
}

Json docs_export(const Run& r) {
  const std::string message = text_arg(r, "message").value_or("Export agent docs from Tessel");
  const std::string canvas =
      core::canvas_arg(r.args, core::CanvasRule::docs).value_or(r.docs_canvas);
  const std::shared_ptr<engine::TesselClient> docs = r.client.with_canvas(canvas);
  // A docs canvas not created yet holds no docs: nothing to export. Every doc is read, also
  // a second one of a name, so that the result can name what it leaves out.
  const doctools::DocsScan scan =
      doctools::scan_docs(*docs, {.max_pages = MAX_EXPORT_PAGES, .dedupe = false});
  const std::vector<refresh::DocInfo> found = refresh::visible_docs(scan.docs);

  // Taken only after the docs were read, so slow engine calls do not hold up other runs. It is
  // held until the function returns, so the manifest read, the writes, the manifest save and the
  // commit form one turn, and no other run's entries are lost between load and save.
  const detail::RootLock lock(r.s);
  Fence fence(r.s);
  const Json before = detail::load_manifest(r.s);
  detail::remove_leftovers(r.s, before);
  // The notes go into a copy; before stays as loaded, so that save_if_changed can tell whether
  // there is anything to save.
  Json manifest = before;
  // A plan with the text it was made for, kept together because the writing happens in a second
  // loop.
  struct Planned {
    export_::WritePlan plan;
    std::string content;
  };
  std::vector<Planned> planned;
  Json written = Json::array(), refused = Json::array(), left_out = Json::array();
  std::vector<std::string> covered;                // the files of the call
  std::map<std::string, std::string> exported_as;  // doc name -> its file
  int unchanged = 0;
  // Every plan is made before anything is written, so a refused path writes nothing.
  for (const refresh::DocInfo& d : found) {
    const fs::path target = fence.target(r.s.dir + "/" + d.name + ".md", DIR_REMEDY, Use::write);
    const std::string rel = fence.rel(target);
    // The first page of a name wins. With the export folder docs and two docs named setup, the
    // first is planned as docs/setup.md and the second is only reported under "not_exported";
    // without this check both would be planned for one file.
    if (const auto first = exported_as.find(d.name); first != exported_as.end()) {
      left_out.push_back({{"name", d.name},
                          {"page_id", d.page_id},
                          {"reason",
                           "an earlier page of the docs canvas holds a doc of this name, "
                           "exported as " +
                               first->second +
                               " — rename or delete one of the two, then export "
                               "again"}});
      continue;
    }
    exported_as.emplace(d.name, rel);
    const Json meta = {{"kind", d.kind},
                       {"name", d.name},
                       {"title", d.title},
                       {"page_id", d.page_id},
                       {"canvas", canvas},
                       {"v", d.v},
                       {"updated_at", updated_text(d.updated_at)},
                       {"when_to_use", d.when_to_use},
                       {"pinned", d.pinned}};
    std::string content = managed_text(meta, d.body);
    export_::WritePlan plan =
        refusing([&] { return export_::plan_write(r.s.root, rel, content); }, rel, DIR_REMEDY);
    // An unmanaged file in the way does not stop the other docs. Leaving the loop here, before
    // covered and the manifest note, keeps that file out of both the commit and the manifest.
    if (plan.status == export_::WriteStatus::refused_unmanaged) {
      refused.push_back({{"path", rel}, {"reason", *plan.reason}});
      continue;
    }
    covered.push_back(rel);
    // Noted for an unchanged file as well, which puts back an entry the manifest has lost. The
    // hash covers what exported_content returns, without the front matter, because page_import
    // hashes the file the same way; hashing the whole content would make every untouched file look
    // edited.
    export_::manifest_note(
        manifest, rel,
        {.mode = "doc",
         .page_id = d.page_id,
         .canvas = canvas,
         .kind = d.kind,
         .content_hash = export_::sha256_text(exported_content(content, std::nullopt).value_or("")),
         .updated_at = updated_text(d.updated_at)});
    if (plan.status == export_::WriteStatus::unchanged) {
      ++unchanged;
      continue;
    }
    planned.push_back({std::move(plan), std::move(content)});
  }

  // The files are written before the manifest is saved. If a write throws, the saved manifest
  // still describes the previous export and does not vouch for text that never reached the disk.
  for (const Planned& p : planned) {
    refusing([&] { export_::apply_write(p.plan, p.content); }, p.plan.path, DIR_REMEDY);
    written.push_back(p.plan.path);
  }
  save_if_changed(r.s, before, manifest);
  // The commit runs after save_if_changed, so the manifest it picks up already holds the entries
  // of this call.
  Json result = {{"written", std::move(written)},
                 {"unchanged", unchanged},
                 {"commit", commit(r.s, std::move(covered), message)}};
  if (!refused.empty()) result["refused"] = std::move(refused);
  if (!left_out.empty()) result["not_exported"] = std::move(left_out);
  // The page limit is reported in the result rather than as an error: the docs that were read are
  // exported all the same.
  if (scan.notes.contains("truncated")) {
    const std::string n = std::to_string(MAX_EXPORT_PAGES);
    result["incomplete"] = "the docs canvas holds more than " + n +
                           " pages — docs on the pages after the first " + n +
                           " were not read, so not exported; delete pages that are no longer "
                           "needed from the docs canvas, then export again";
  }
  return result;
}

Json page_export(const Run& r) {
  const std::string page_id = core::required_text(
      r.args, r.tool, "page_id", "the id of the page to export, as the page tools give it");
  const std::optional<std::string> path = text_arg(r, "path");
  const std::optional<std::string> section = text_arg(r, "section");
  const std::optional<std::string> canvas = core::canvas_arg(r.args, core::CanvasRule::pages);
  if (section) {
    // Only the name can be refused here; the markers of the file are judged below.
    refusing([&] { return export_::section_replace(std::nullopt, *section, ""); }, "",
             SECTION_REMEDY);
  }
  // Owns the client of another canvas for as long as pages refers to it. Without a canvas argument
  // it stays null and the caller's client is used.
  std::shared_ptr<engine::TesselClient> scoped = canvas ? r.client.with_canvas(*canvas) : nullptr;
  engine::TesselClient& pages = scoped ? *scoped : r.client;

  const std::string canvas_name = canvas.value_or(r.client.canvas());
  // Fetched and rendered before the lock is taken, so a missing page is refused without making
  // other runs wait.
  const Json page = fetch_page(pages, page_id, canvas_name);
  const std::string title = page_title(page, page_id);
  const std::string body = page_markdown(page);
  const std::string updated_at = page_updated(page);

  const detail::RootLock lock(r.s);
  Fence fence(r.s);
  // A path made from the export folder is the operator's to correct, not the agent's.
  const std::string_view remedy = path ? PATH_REMEDY : DIR_REMEDY;
  const fs::path target = fence.target(
      path.value_or(r.s.dir + "/" + export_::slugify(title) + ".md"), remedy, Use::write);
  const std::string rel = fence.rel(target);
  const Json before = detail::load_manifest(r.s);
  detail::remove_leftovers(r.s, before);
  std::string text;
  bool written = false;
  if (section) {
    // Read as bytes: the text around the section keeps its own line ends.
    const std::optional<std::string> existing = refusing(
        [&] { return export_::read_beneath(r.s.root, target, /*newlines=*/false); }, rel, remedy);
    text = refusing([&] { return export_::section_replace(existing, *section, body); }, rel,
                    "Correct the markers of that section in the file by hand, then export again.",
                    rel + ": ");
    // When there is no file yet, existing is empty and differs from every text, even an empty one,
    // so the file is always created.
    written = text != existing;
    if (written) {
      // Built by hand instead of by plan_write, which can refuse a file that is not managed: a
      // section is meant for just such a file, whose other text stays.
      const export_::WritePlan plan{
          .status = existing ? export_::WriteStatus::update : export_::WriteStatus::create,
          .path = rel,
          .target = target,
          .root = r.s.root};
      refusing([&] { export_::apply_write(plan, text); }, rel, remedy);
    }
  } else {
    const Json meta = {{"kind", "page"},
                       {"title", title},
                       {"page_id", page_id},
                       {"canvas", canvas_name},
                       {"updated_at", updated_at}};
    text = managed_text(meta, body);
    const export_::WritePlan plan =
        refusing([&] { return export_::plan_write(r.s.root, rel, text); }, rel, remedy);
    // With a single page to export a refusal ends the call, whereas docs_export collects its
    // refusals and goes on.
    if (plan.status == export_::WriteStatus::refused_unmanaged) {
      throw ToolInputError(*plan.reason +
                           " To keep the file and place the page inside it, pass section=<name>.");
    }
    written = plan.status != export_::WriteStatus::unchanged;
    if (written) refusing([&] { export_::apply_write(plan, text); }, rel, remedy);
  }

  Json manifest = before;
  // Noted even when nothing was written, so the entry follows the page and mode of this call. Line
  // ends are made uniform before hashing, because in section mode text may still carry the file's
  // own, and the hash must not depend on them.
  export_::manifest_note(
      manifest, rel,
      {.mode = section ? "section" : "file",
       .page_id = page_id,
       .canvas = canvas_name,
       .kind = "page",
       .content_hash = export_::sha256_text(
           exported_content(export_::universal_newlines(text), section).value_or("")),
       .updated_at = updated_at,
       .section = section});
  save_if_changed(r.s, before, manifest);
  // The commit is asked for even when written is false, with this one file and the manifest.
  return {{"path", rel},
          {"written", written},
          {"commit", commit(r.s, {rel}, "Export page " + core::quote(title) + " from Tessel")}};
}

// The refusal of an edit that touches a block the Markdown cannot carry.
[[noreturn]] void refuse_block(const std::string& rel, const refresh::BlockMerge::Refused& b) {
  // A block that names no type is called a paragraph in the message.
  const Json& type = b.block.contains("block_type") ? b.block["block_type"] : Json("paragraph");
  std::string what = "a " + core::text_form(type) + " block";
  const std::string text = b.block.contains("text") ? core::text_form(b.block["text"]) : "";
  // The block's own text helps to find it in the file; it is cut to 40 so that a long block does
  // not swamp the sentence.
  if (!core::is_blank(text)) what += " " + core::quote(core::cp_prefix(core::strip(text), 40));
  throw ToolInputError(rel + ": the edit touches block " + std::to_string(b.position) +
                       " of the page, " + what +
                       ", whose type the Markdown file cannot carry — nothing was imported. Undo "
                       "that edit in the file, or make it in Tessel, then import again.");
}

Json page_import(const Run& r) {
  const std::string path =
      core::required_text(r.args, r.tool, "path", "the exported file, relative to the export root");
  const std::optional<std::string> canvas = core::canvas_arg(r.args, core::CanvasRule::pages);
  // Unlike in the exports, the lock is taken before the engine is asked. The file, its manifest
  // entry and the page are compared with each other, and an export running in between could
  // replace the first two.
  const detail::RootLock lock(r.s);
  Fence fence(r.s);
  // Checked for reading only: an import changes the page and the manifest, never the file itself.
  const fs::path target = fence.target(path, PATH_REMEDY, Use::read);
  const std::string rel = fence.rel(target);

  Json manifest = detail::load_manifest(r.s);
  detail::remove_leftovers(r.s, manifest);
  const Json& files = manifest["files"];
  const auto found = files.find(rel);
  if (found == files.end() || !found->is_object()) {
    throw ToolInputError(rel +
                         " is not in the export manifest — only a file written by "
                         "tessel_page_export or tessel_docs_export can be imported.");
  }
  // A copy, because found points into the manifest, which manifest_note changes further down.
  const Json entry = *found;
  const std::string page_id = entry_text(entry, "page_id");
  if (page_id.empty()) {
    throw ToolInputError(rel + " has no page in the export manifest — export the page again.");
  }
  // Only the text that was exported goes back, never another section of the file.
  const std::string recorded = entry_text(entry, "section");
  std::optional<std::string> section = text_arg(r, "section");
  // For a whole-file export recorded is "", and text_arg never returns a blank text, so naming any
  // section is refused there. For a section export only the recorded name passes.
  if (section && *section != recorded) {
    throw ToolInputError(recorded.empty()
                             ? rel + " was exported as a whole file — import it without section."
                             : rel + " holds its page in the section " + core::quote(recorded) +
                                   " — import it with section=" + core::quote(recorded) +
                                   " or without section.");
  }
  // Leaving section out of the call means the recorded one, so the rest of that file is not taken
  // for the page.
  if (!recorded.empty()) section = recorded;

  const std::optional<std::string> text =
      refusing([&] { return export_::read_beneath(r.s.root, target); }, rel, PATH_REMEDY);
  if (!text) throw ToolInputError(rel + " no longer exists in the repository — nothing to import.");
  // Empty only when a section was asked for and its markers are not found. A whole file always
  // yields text, be it "".
  const std::optional<std::string> content = exported_content(*text, section);
  if (!content) {
    throw ToolInputError(rel + " holds no marked section " + core::quote(section.value_or("")) +
                         " — export the page into it again, then import.");
  }

  const std::string page_canvas = canvas.value_or(entry_text(entry, "canvas"));
  // A second client is made only when the page lives on another canvas than the caller's client.
  std::shared_ptr<engine::TesselClient> scoped =
      page_canvas != r.client.canvas() ? r.client.with_canvas(page_canvas) : nullptr;
  engine::TesselClient& pages = scoped ? *scoped : r.client;
  const std::string exported_at = entry_text(entry, "updated_at");
  const Json page = fetch_page(pages, page_id, page_canvas);
  // Compared as text for equality, not by age: any difference from the exported value means the
  // page is no longer the one the file was made from.
  if (page_updated(page) != exported_at) throw ToolInputError(rel + std::string(STALE_REMEDY));
  const std::string hash = export_::sha256_text(*content);
  if (hash == entry_text(entry, "sha256")) {
    // Nothing was edited: a write would only move updated_at (and undo an approval).
    return {{"page_id", page_id}, {"blocks_written", 0}, {"path", rel}};
  }

  // The check above has shown the page to be as exported, so the edited text is merged with the
  // blocks the file came from. Blocks that Markdown cannot carry are kept by this merge or, when
  // the edit touches one, reported in refused.
  const refresh::BlockMerge merged =
      refresh::merge_markdown(page.value("blocks", Json::array()), *content);
  if (merged.refused) refuse_block(rel, *merged.refused);
  Json updated;
  try {
    // The exported date goes along so that the engine can answer 409 when the page changes between
    // get_page and this call, a gap the comparison above cannot cover. An entry without a date
    // sends null.
    updated = pages.update_page(page_id, page_title(page, page_id), merged.blocks,
                                exported_at.empty() ? Json(nullptr) : Json(exported_at));
  } catch (const engine::StatusError& e) {
    if (e.response().status == 409) throw ToolInputError(rel + std::string(STALE_REMEDY));
    throw;
  }
  // Mode, canvas and kind are carried over, while the hash and updated_at move on to this import.
  // With the old date kept, the next import of the same file would be refused as stale, because
  // this update changed the page.
  export_::manifest_note(manifest, rel,
                         {.mode = entry_text(entry, "mode"),
                          .page_id = page_id,
                          .canvas = entry_text(entry, "canvas"),
                          .kind = entry_text(entry, "kind"),
                          .content_hash = hash,
                          .updated_at = page_updated(updated),
                          .section = section});
  // Saved without comparing first: the hash differs from the recorded one whenever this point is
  // reached.
  refusing([&] { return export_::manifest_save(r.s.root, manifest); },
           std::string(export_::MANIFEST_NAME), PATH_REMEDY);
  // Counts the blocks sent for the whole page, not just those that were edited.
  return {{"page_id", page_id}, {"blocks_written", merged.blocks.size()}, {"path", rel}};
}

// The sync tools' dispatch table.
struct SyncTool {
  std::string_view name;
  Json (*run)(const Run&);
};
// The one list of the tools: SYNC_TOOLS, is_sync_tool and run_sync_tool all read it, so a new row
// is enough to make a tool known to them.
constexpr std::array<SyncTool, 3> TOOLS = {{
    {"tessel_docs_export", docs_export},
    {"tessel_page_export", page_export},
    {"tessel_page_import", page_import},
}};

// The pointer leads into the constant table and stays valid for the whole run; null means the name
// is no sync tool.
const SyncTool* find_tool(std::string_view name) {
  const auto it =
      std::find_if(TOOLS.begin(), TOOLS.end(), [&](const SyncTool& t) { return t.name == name; });
  return it == TOOLS.end() ? nullptr : &*it;
}

}  // namespace

std::optional<SyncSettings> sync_settings(const export_::Env& env) {
  // No export root means no settings at all, which callers see as nullopt; the folder and git
  // switches are not read then.
  std::optional<std::filesystem::path> root = export_::export_root(env);
  if (!root) return std::nullopt;
  return SyncSettings{
      .root = *root, .dir = export_::export_dir(env), .git = export_::git_enabled(env)};
}

// Only warns and never fails. run_sync_tool checks the root again on each call, so a folder
// created later works without a restart.
void warn_at_start(const std::optional<SyncSettings>& settings, std::ostream& out) {
  if (!settings) return;
  std::error_code ec;
  const fs::file_status st = fs::status(settings->root, ec);
  if (!fs::exists(st)) {
    out << "tessel-mcp: TESSEL_EXPORT_ROOT names a folder that does not exist — the "
           "repository-sync tools refuse to export until the user creates it\n";
  } else if (!fs::is_directory(st)) {
    out << "tessel-mcp: TESSEL_EXPORT_ROOT names something that is not a folder — the "
           "repository-sync tools refuse to export until the user corrects it\n";
  }
}

const NameSet& SYNC_TOOLS() {
  // Built from the table on the first call and shared afterwards, so the returned reference stays
  // valid.
  static const NameSet names = [] {
    NameSet out;
    for (const SyncTool& t : TOOLS) out.emplace(t.name);
    return out;
  }();
  return names;
}

bool is_sync_tool(std::string_view name) { return find_tool(name) != nullptr; }

Json run_sync_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                   const SyncSettings& settings, const std::string& docs_canvas) {
  const SyncTool* tool = find_tool(name);
  if (tool == nullptr) throw LookupError("no sync tool named " + core::quote(name));
  // Checked before the tool starts, so an unusable root is refused without any call to the engine.
  detail::require_root(settings);
  return tool->run({name, client, args, settings, docs_canvas});
}

namespace detail {

std::optional<std::string> exported_content(std::string_view text,
                                            const std::optional<std::string>& section) {
  if (section) return export_::section_extract(text, *section);
  export_::ParsedFile parsed = export_::parse_frontmatter(text);
  // Trailing line feeds are dropped so that an editor adding or removing the last one does not
  // count as an edit: "Body\n" and "Body\n\n" both give "Body" and so the same hash.
  return core::rstrip(parsed.meta ? *parsed.text : std::string(text), "\n");
}

std::string entry_text(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return "";
  const auto it = entry.find(key);
  // A member of another type, such as a number or null, reads as "", so callers need only one test
  // for a missing value.
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string page_updated(const Json& page) {
  const auto it = page.find("updated_at");
  return it == page.end() ? "" : updated_text(*it);
}

}  // namespace detail

}  // namespace tessel::synctools
