// The export manifest.
#include <string>

#include "core/format.hpp"
#include "core/text.hpp"
#include "export/export.hpp"

namespace tessel::export_ {
namespace {

// Reads, amends and saves the JSON record of exported files kept under an export root.
// read_manifest turns a missing or bad file into a state with a reason, and manifest_load builds
// on it to hand out a document that can be changed. manifest_note works on that document in
// memory, and nothing reaches the disk until manifest_save is called. An update is therefore load,
// note, save.
Json fresh_manifest() {
  return Json{{"tessel_export_manifest", FRONTMATTER_VERSION}, {"files", Json::object()}};
}

// True when a line of the text opens a merge conflict.
bool conflicted(std::string_view text) {
  for (const std::string& line : core::split_lines(text)) {
    if (core::starts_with(line, "<<<<<<< ")) return true;
  }
  return false;
}

}  // namespace

ManifestFile read_manifest(const fs::path& root) {
  std::optional<std::string> text;
  // The problems name no path: the caller knows where the manifest lies.
  try {
    text = read_beneath(root, root / MANIFEST_NAME);
  } catch (const InvalidArgument& e) {
    return {.state = ManifestFile::State::unreadable, .problem = e.what()};
  } catch (const fs::filesystem_error& e) {
    // The message of the error code is taken because what() may include the path.
    return {.state = ManifestFile::State::unreadable, .problem = e.code().message()};
  } catch (const ValueError&) {
    return {.state = ManifestFile::State::unreadable, .problem = "it is not UTF-8 text"};
  }
  if (!text) return {.state = ManifestFile::State::missing};
  std::optional<Json> doc = core::try_parse_json(*text);
  if (!doc) {
    return {
        .state = ManifestFile::State::unreadable,
        .problem = conflicted(*text) ? "it holds merge-conflict markers" : "it is not valid JSON"};
  }
  // Valid JSON of whatever shape counts as ok here, even an array or a number, so the caller
  // checks the shape.
  return {.state = ManifestFile::State::ok, .doc = std::move(doc)};
}

Json manifest_load(const fs::path& root) {
  ManifestFile file = read_manifest(root);
  if (file.state != ManifestFile::State::ok) return fresh_manifest();
  Json& doc = *file.doc;
  if (!doc.is_object()) throw TypeError("the manifest is not a JSON object");
  if (!doc.contains("files")) doc["files"] = Json::object();
  // doc is a reference into file, so without the move the whole document would be copied.
  return std::move(doc);
}

std::string manifest_save(const fs::path& root, const Json& manifest) {
  // A link in the manifest's place is replaced, never written through.
  detail::write_beneath(root, root / MANIFEST_NAME, core::manifest_text(manifest),
                        /*replace_link=*/true);
  return std::string(MANIFEST_NAME);
}

void manifest_note(Json& manifest, std::string_view relpath, const NoteOptions& note) {
  // The checks come before the change, so a manifest that fails one is left as it was.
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
  // An entry replaces the former one whole, so a section noted earlier does not linger when this
  // note has none.
  if (note.section && !note.section->empty()) entry["section"] = *note.section;
  (*files)[std::string(relpath)] = std::move(entry);
}

}  // namespace tessel::export_
