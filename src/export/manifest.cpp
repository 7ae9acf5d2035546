// Text files, the export manifest and write plans.
#include <string>

#include "core/format.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

Json fresh_manifest() {
  return Json{{"tessel_export_manifest", FRONTMATTER_VERSION}, {"files", Json::object()}};
}

}  // namespace

namespace detail {

ManifestFile read_manifest(const fs::path& root) {
  std::optional<std::string> text;
  try {
    text = read_beneath(root, root / MANIFEST_NAME);
  } catch (const std::exception& e) {
    return {.state = ManifestFile::State::unreadable, .problem = e.what()};
  }
  if (!text) return {.state = ManifestFile::State::missing};
  std::optional<Json> doc = core::try_parse_json(*text);
  if (!doc) return {.state = ManifestFile::State::unreadable, .problem = "it is not valid JSON"};
  return {.state = ManifestFile::State::ok, .doc = std::move(doc)};
}

}  // namespace detail

Json manifest_load(const fs::path& root) {
  detail::ManifestFile file = detail::read_manifest(root);
  if (file.state != detail::ManifestFile::State::ok) return fresh_manifest();
  Json& doc = *file.doc;
  if (!doc.is_object()) throw TypeError("the manifest is not a JSON object");
  if (!doc.contains("files")) doc["files"] = Json::object();
  return std::move(doc);
}

std::string manifest_save(const fs::path& root, const Json& manifest) {
  // A link in the manifest's place is replaced, never written through.
  detail::write_beneath(root, root / MANIFEST_NAME, core::manifest_text(manifest),
                        /*replace_link=*/true);
  return std::string(MANIFEST_NAME);
}

void manifest_note(Json& manifest, std::string_view relpath, const NoteOptions& note) {
  if (!manifest.is_object()) throw TypeError("the manifest is not a JSON object");
  const auto files = manifest.find("files");
  if (files == manifest.end()) throw LookupError("the manifest has no key 'files'");
  if (!files->is_object()) throw TypeError("the manifest's 'files' is not a JSON object");
  Json entry = {{"mode", note.mode},
                {"page_id", note.page_id},
                {"canvas", note.canvas},
                {"kind", note.kind},
                {"updated_at", note.updated_at.value_or("")},
                {"sha256", note.content_hash}};
  if (note.section && !note.section->empty()) entry["section"] = *note.section;
  (*files)[std::string(relpath)] = std::move(entry);
}

WritePlan plan_write(const fs::path& root, std::string_view relpath, std::string_view content) {
  WritePlan plan{.status = "create",
                 .path = std::string(relpath),
                 .target = fenced(root, relpath),
                 .root = root};
  const std::optional<std::string> text = detail::read_beneath(root, plan.target);
  if (!text) return plan;
  if (!is_managed(*text)) {
    plan.status = "refused_unmanaged";
    plan.reason = plan.path +
                  " exists but was not written by tessel-mcp (no frontmatter marker) — refusing to "
                  "overwrite a human file. Move it, or export to a different path.";
  } else {
    plan.status = *text == content ? "unchanged" : "update";
  }
  return plan;
}

void apply_write(const WritePlan& plan, std::string_view content) {
  detail::write_beneath(plan.root, plan.target, content);
}

}  // namespace tessel::export_
