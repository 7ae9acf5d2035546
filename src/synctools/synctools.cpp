#include "synctools/synctools.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "doctools/doctools.hpp"
#include "refresh/refresh.hpp"

namespace tessel::synctools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PATH_REMEDY =
    "Give a path relative to the export root that stays inside it and runs through no symbolic "
    "link.";
constexpr std::string_view DIR_REMEDY =
    "The export folder (TESSEL_EXPORT_DIR) must lie inside the export root and run through no "
    "symbolic link — ask the user to correct it.";
constexpr std::string_view SECTION_REMEDY =
    "Choose a section name without '--', line breaks or control characters.";
constexpr std::string_view STALE_REMEDY =
    " changed in Tessel since it was exported, so importing would overwrite that change — "
    "export it again, merge your edits into the new file, then import it.";

// An optional text argument: none when missing, null or blank.
std::optional<std::string> text_arg(const std::string& tool, const Json& args,
                                    std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ToolInputError(tool + ": " + std::string(key) + " must be a text — pass it as a string.");
  }
  const std::string& value = it->get_ref<const std::string&>();
  if (core::is_blank(value)) return std::nullopt;
  return value;
}

std::string required_arg(const std::string& tool, const Json& args, std::string_view key,
                         std::string_view what) {
  std::optional<std::string> value = text_arg(tool, args, key);
  if (!value) {
    throw ToolInputError(tool + " needs " + std::string(key) + " — " + std::string(what));
  }
  return *value;
}

constexpr std::string_view FILE_REMEDY = " — fix that in the repository, then retry.";

// Runs fn, a call of the export functions: a refusal becomes the agent's error with the
// remedy, and so does a file that cannot be read or written.
template <class Fn>
auto refusing(Fn&& fn, std::string_view remedy, std::string_view prefix = "") {
  try {
    return fn();
  } catch (const InvalidArgument& e) {
    throw ToolInputError(std::string(prefix) + e.what() + ". " + std::string(remedy));
  } catch (const fs::filesystem_error& e) {
    throw ToolInputError(std::string(e.what()) + std::string(FILE_REMEDY));
  } catch (const ValueError& e) {
    throw ToolInputError(std::string(e.what()) + std::string(FILE_REMEDY));
  }
}

// The path guard for a path the agent gave: inside the root, and neither the manifest nor
// anything in a .git folder, where a written text could become git's configuration.
fs::path guarded(const SyncSettings& s, std::string_view rel) {
  // The file system ends a path at a NUL, so the file written would not be the one named.
  if (rel.find('\0') != std::string_view::npos) {
    throw ToolInputError("path holds a NUL character — refused. " + std::string(PATH_REMEDY));
  }
  const fs::path target = refusing([&] { return export_::fenced(s.root, rel); }, PATH_REMEDY);
  const fs::path inside = target.lexically_relative(s.root);
  for (const fs::path& part : inside) {
    if (part == ".git") {
      throw ToolInputError("path leads into the repository's .git folder — refused. " +
                           std::string(PATH_REMEDY));
    }
  }
  if (std::error_code ec; fs::is_directory(fs::symlink_status(target, ec))) {
    throw ToolInputError(
        "path names a folder, not a file — refused. Give the path of a file inside the export "
        "root, such as 'docs/runbook.md'.");
  }
  if (inside == export_::MANIFEST_NAME) {
    throw ToolInputError("path is the export manifest — refused. " + std::string(PATH_REMEDY));
  }
  return target;
}

// The manifest key of a target: its path relative to the root, so that "./a.md" and
// "a.md" name one entry.
std::string rel_of(const SyncSettings& s, const fs::path& target) {
  return target.lexically_relative(s.root).string();
}

std::string updated_text(const Json& v) { return v.is_null() ? "" : core::text_form(v); }

std::string page_title(const Json& page, const std::string& fallback) {
  const auto it = page.find("title");
  if (it == page.end() || !core::truthy(*it)) return fallback;
  return core::text_form(*it);
}

Json load_manifest(const SyncSettings& s) {
  try {
    return export_::manifest_load(s.root);
  } catch (const TypeError&) {
    throw ToolInputError(
        std::string(export_::MANIFEST_NAME) +
        " is not a JSON object — fix or remove that file in the export root, then export again.");
  }
}

// Saves the manifest when it differs from what was loaded; answers the paths to commit.
std::vector<std::string> save_if_changed(const SyncSettings& s, const Json& before,
                                         const Json& after) {
  // Compared as saved: a loaded manifest's keys come back sorted, a noted entry's do not.
  if (core::manifest_text(before) == core::manifest_text(after)) return {};
  return {refusing([&] { return export_::manifest_save(s.root, after); }, PATH_REMEDY)};
}

Json commit(const SyncSettings& s, const std::vector<std::string>& paths,
            const std::string& message) {
  if (!s.git) return nullptr;
  return export_::git_commit(s.root, paths, message);
}

// The page's product sentinels (the blocks its Markdown never shows), kept on import so
// that a doc page stays a doc.
Json sentinel_blocks(const Json& page) {
  Json kept = Json::array();
  const auto blocks = page.find("blocks");
  if (blocks == page.end() || !blocks->is_array()) return kept;
  for (const Json& b : *blocks) {
    if (!b.is_object()) continue;
    const auto text = b.find("text");
    if (text == b.end() || !text->is_string() || core::is_blank(text->get<std::string>())) {
      continue;
    }
    const Json probe = Json::array({Json{{"block_type", "paragraph"}, {"text", *text}}});
    if (!refresh::blocks_to_markdown(probe).empty()) continue;
    const auto type = b.find("block_type");
    kept.push_back(
        Json{{"block_type", type != b.end() ? *type : Json("paragraph")}, {"text", *text}});
  }
  return kept;
}

Json docs_export(engine::TesselClient& client, const Json& args, const SyncSettings& s,
                 const std::string& docs_canvas) {
  const std::string tool = "tessel_docs_export";
  const std::string message =
      text_arg(tool, args, "message").value_or("Export agent docs from Tessel");
  const std::string canvas = text_arg(tool, args, "canvas").value_or(docs_canvas);
  const std::shared_ptr<engine::TesselClient> docs = client.with_canvas(canvas);
  // A docs canvas not created yet holds no docs: nothing to export.
  const std::vector<refresh::DocInfo> found =
      refresh::visible_docs(doctools::scan_docs(*docs).docs);

  const Json before = load_manifest(s);
  Json manifest = before;
  struct Planned {
    export_::WritePlan plan;
    std::string content;
  };
  std::vector<Planned> planned;
  Json written = Json::array(), refused = Json::array();
  int unchanged = 0;
  // Every plan is made before anything is written, so a refused path writes nothing.
  for (const refresh::DocInfo& d : found) {
    const Json meta = {{"kind", d.kind},
                       {"name", d.name},
                       {"title", d.title},
                       {"page_id", d.page_id},
                       {"canvas", canvas},
                       {"v", d.v},
                       {"updated_at", updated_text(d.updated_at)},
                       {"when_to_use", d.when_to_use},
                       {"pinned", d.pinned}};
    std::string content = export_::render_managed_file(meta, d.body);
    const std::string rel =
        rel_of(s, refusing([&] { return export_::fenced(s.root, s.dir + "/" + d.name + ".md"); },
                           DIR_REMEDY));
    export_::WritePlan plan =
        refusing([&] { return export_::plan_write(s.root, rel, content); }, DIR_REMEDY);
    if (plan.status == "refused_unmanaged") {
      refused.push_back({{"path", rel}, {"reason", *plan.reason}});
      continue;
    }
    export_::manifest_note(
        manifest, rel,
        {.mode = "doc",
         .page_id = d.page_id,
         .canvas = canvas,
         .kind = d.kind,
         .content_hash = export_::sha256_text(exported_content(content, std::nullopt).value_or("")),
         .updated_at = updated_text(d.updated_at)});
    if (plan.status == "unchanged") {
      ++unchanged;
      continue;
    }
    planned.push_back({std::move(plan), std::move(content)});
  }

  std::vector<std::string> paths;
  for (const Planned& p : planned) {
    refusing([&] { export_::apply_write(p.plan, p.content); }, DIR_REMEDY);
    written.push_back(p.plan.path);
    paths.push_back(p.plan.path);
  }
  for (std::string& p : save_if_changed(s, before, manifest)) paths.push_back(std::move(p));
  Json result = {{"written", std::move(written)},
                 {"unchanged", unchanged},
                 {"commit", commit(s, paths, message)}};
  if (!refused.empty()) result["refused"] = std::move(refused);
  return result;
}

Json page_export(engine::TesselClient& client, const Json& args, const SyncSettings& s) {
  const std::string tool = "tessel_page_export";
  const std::string page_id = required_arg(
      tool, args, "page_id", "the id of the page to export, as the page tools give it.");
  const std::optional<std::string> path = text_arg(tool, args, "path");
  const std::optional<std::string> section = text_arg(tool, args, "section");
  const std::optional<std::string> canvas = text_arg(tool, args, "canvas");
  if (section) {
    // Only the name can be refused here; the markers of the file are judged below.
    refusing([&] { return export_::section_replace(std::nullopt, *section, ""); }, SECTION_REMEDY);
  }
  std::shared_ptr<engine::TesselClient> scoped = canvas ? client.with_canvas(*canvas) : nullptr;
  engine::TesselClient& pages = scoped ? *scoped : client;

  const Json page = pages.get_page(page_id);
  const std::string title = page_title(page, page_id);
  const std::string body = refresh::blocks_to_markdown(page.value("blocks", Json::array()));
  const std::string updated_at = page_updated(page);
  const std::string canvas_name = canvas.value_or(client.canvas());

  const fs::path target = guarded(s, path.value_or(s.dir + "/" + export_::slugify(title) + ".md"));
  const std::string rel = rel_of(s, target);
  const Json before = load_manifest(s);
  std::string text;
  bool written = false;
  if (section) {
    // Read as bytes: the text around the section keeps its own line ends.
    const std::optional<std::string> existing =
        refusing([&] { return export_::detail::read_beneath(s.root, target, /*newlines=*/false); },
                 PATH_REMEDY);
    text = refusing([&] { return export_::section_replace(existing, *section, body); },
                    "Correct the markers of that section in the file by hand, then export again.",
                    rel + ": ");
    written = text != existing;
    if (written) {
      const export_::WritePlan plan{
          .status = existing ? "update" : "create", .path = rel, .target = target, .root = s.root};
      refusing([&] { export_::apply_write(plan, text); }, PATH_REMEDY);
    }
  } else {
    const Json meta = {{"kind", "page"},
                       {"title", title},
                       {"page_id", page_id},
                       {"canvas", canvas_name},
                       {"updated_at", updated_at}};
    text = export_::render_managed_file(meta, body);
    const export_::WritePlan plan =
        refusing([&] { return export_::plan_write(s.root, rel, text); }, PATH_REMEDY);
    if (plan.status == "refused_unmanaged") {
      throw ToolInputError(*plan.reason +
                           " To keep the file and place the page inside it, pass section=<name>.");
    }
    written = plan.status != "unchanged";
    if (written) refusing([&] { export_::apply_write(plan, text); }, PATH_REMEDY);
  }

  Json manifest = before;
  export_::manifest_note(
      manifest, rel,
      {.mode = section ? "section" : "file",
       .page_id = page_id,
       .canvas = canvas_name,
       .kind = "page",
       .content_hash = export_::sha256_text(exported_content(text, section).value_or("")),
       .updated_at = updated_at,
       .section = section});
  std::vector<std::string> paths;
  if (written) paths.push_back(rel);
  for (std::string& p : save_if_changed(s, before, manifest)) paths.push_back(std::move(p));
  return {{"path", rel},
          {"written", written},
          {"commit", commit(s, paths, "Export page " + core::quote(title) + " from Tessel")}};
}

Json page_import(engine::TesselClient& client, const Json& args, const SyncSettings& s) {
  const std::string tool = "tessel_page_import";
  const std::string path =
      required_arg(tool, args, "path", "the exported file, relative to the export root.");
  const std::optional<std::string> canvas = text_arg(tool, args, "canvas");
  const fs::path target = guarded(s, path);
  const std::string rel = rel_of(s, target);

  Json manifest = load_manifest(s);
  const Json& files = manifest["files"];
  const auto found = files.is_object() ? files.find(rel) : files.end();
  if (!files.is_object() || found == files.end() || !found->is_object()) {
    throw ToolInputError(rel +
                         " is not in the export manifest — only a file written by "
                         "tessel_page_export or tessel_docs_export can be imported.");
  }
  const Json entry = *found;
  const std::string page_id = entry_text(entry, "page_id");
  if (page_id.empty()) {
    throw ToolInputError(rel + " has no page in the export manifest — export the page again.");
  }
  // Only the text that was exported goes back, never another section of the file.
  const std::string recorded = entry_text(entry, "section");
  std::optional<std::string> section = text_arg(tool, args, "section");
  if (section && *section != recorded) {
    throw ToolInputError(recorded.empty()
                             ? rel + " was exported as a whole file — import it without section."
                             : rel + " holds its page in the section " + core::quote(recorded) +
                                   " — import it with section=" + core::quote(recorded) +
                                   " or without section.");
  }
  if (!recorded.empty()) section = recorded;

  const std::optional<std::string> text =
      refusing([&] { return export_::detail::read_beneath(s.root, target); }, PATH_REMEDY);
  if (!text) throw ToolInputError(rel + " no longer exists in the repository — nothing to import.");
  const std::optional<std::string> content = exported_content(*text, section);
  if (!content) {
    throw ToolInputError(rel + " holds no marked section " + core::quote(section.value_or("")) +
                         " — export the page into it again, then import.");
  }

  const std::string page_canvas = canvas.value_or(entry_text(entry, "canvas"));
  std::shared_ptr<engine::TesselClient> scoped =
      page_canvas != client.canvas() ? client.with_canvas(page_canvas) : nullptr;
  engine::TesselClient& pages = scoped ? *scoped : client;
  const std::string exported_at = entry_text(entry, "updated_at");
  const Json page = pages.get_page(page_id);
  if (page_updated(page) != exported_at) throw ToolInputError(rel + std::string(STALE_REMEDY));
  const std::string hash = export_::sha256_text(*content);
  if (hash == entry_text(entry, "sha256")) {
    // Nothing was edited: a write would only move updated_at (and undo an approval).
    return {{"page_id", page_id}, {"blocks_written", 0}, {"path", rel}};
  }

  Json blocks = sentinel_blocks(page);
  for (Json& b : refresh::markdown_to_blocks(*content)) blocks.push_back(std::move(b));
  Json updated;
  try {
    updated = pages.update_page(page_id, page_title(page, page_id), blocks,
                                exported_at.empty() ? Json(nullptr) : Json(exported_at));
  } catch (const engine::StatusError& e) {
    if (e.response().status == 409) throw ToolInputError(rel + std::string(STALE_REMEDY));
    throw;
  }
  export_::manifest_note(manifest, rel,
                         {.mode = entry_text(entry, "mode"),
                          .page_id = page_id,
                          .canvas = entry_text(entry, "canvas"),
                          .kind = entry_text(entry, "kind"),
                          .content_hash = hash,
                          .updated_at = page_updated(updated),
                          .section = section});
  refusing([&] { return export_::manifest_save(s.root, manifest); }, PATH_REMEDY);
  return {{"page_id", page_id}, {"blocks_written", blocks.size()}, {"path", rel}};
}

}  // namespace

std::optional<SyncSettings> sync_settings(const export_::Env& env) {
  std::optional<std::filesystem::path> root = export_::export_root(env);
  if (!root) return std::nullopt;
  return SyncSettings{
      .root = *root, .dir = export_::export_dir(env), .git = export_::git_enabled(env)};
}

const NameSet& SYNC_TOOLS() {
  static const NameSet names = {"tessel_docs_export", "tessel_page_export", "tessel_page_import"};
  return names;
}

bool is_sync_tool(std::string_view name) {
  // Three names: a scan needs no copy of the name, which every tool call asks about.
  const NameSet& tools = SYNC_TOOLS();
  return std::any_of(tools.begin(), tools.end(), [&](const std::string& t) { return t == name; });
}

Json run_sync_tool(const std::string& name, engine::TesselClient& client, const Json& args,
                   const SyncSettings& settings, const std::string& docs_canvas) {
  // One sync run at a time: each loads, notes and saves the manifest, and two that
  // overlapped would lose the entry of the first.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  if (name == "tessel_docs_export") return docs_export(client, args, settings, docs_canvas);
  if (name == "tessel_page_export") return page_export(client, args, settings);
  if (name == "tessel_page_import") return page_import(client, args, settings);
  throw LookupError("no sync tool named " + core::quote(name));
}

std::optional<std::string> exported_content(std::string_view text,
                                            const std::optional<std::string>& section) {
  if (section) return export_::section_extract(text, *section);
  export_::ParsedFile parsed = export_::parse_frontmatter(text);
  return core::rstrip(parsed.meta ? *parsed.text : std::string(text), "\n");
}

std::string entry_text(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return "";
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string page_updated(const Json& page) {
  const auto it = page.find("updated_at");
  return it == page.end() ? "" : updated_text(*it);
}

}  // namespace tessel::synctools
