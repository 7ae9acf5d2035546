/*
 * Compares each file listed in the export manifest with its recorded hash and, where a page is
 * recorded, with the engine's current version of that page. export_check first rules out an
 * unusable root or manifest, then passes each entry to file_problem, which returns a reason for
 * drift or an empty string. Drift is reported and counted and the loop goes on, while an engine
 * failure travels up as an exception and ends the run. The client for each canvas is created on
 * first use and shared by the entries that follow.
 */
#include "launcher/export_check.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "synctools/synctools.hpp"

namespace tessel::launcher {
namespace {

namespace fs = std::filesystem;
using synctools::entry_text;

// Why the file no longer matches its entry, or "" when it does. Engine failures
// other than a missing page pass to the caller.
std::string file_problem(const fs::path& root, const std::string& rel, const Json& entry,
                         engine::TesselClient& client,
                         std::map<std::string, std::shared_ptr<engine::TesselClient>>& canvases) {
  std::optional<std::string> text;
  try {
    // fenced throws InvalidArgument for a manifest path that leads outside the root; that text
    // becomes this file's problem, so one bad entry does not stop the check.
    text = export_::detail::read_beneath(root, export_::fenced(root, rel));
  } catch (const InvalidArgument& e) {
    return e.what();
  } catch (const fs::filesystem_error& e) {
    return std::string("cannot be read (") + e.code().message() + ")";
  } catch (const ValueError&) {
    return "is not UTF-8 text";
  }
  if (!text) return "missing from the repository";
  const std::string section = entry_text(entry, "section");
  // An entry without a section passes nullopt rather than an empty name, which selects the
  // exported content of the file as a whole.
  const std::optional<std::string> content = synctools::exported_content(
      *text, section.empty() ? std::nullopt : std::optional<std::string>(section));
  if (!content) return "its marked section " + core::quote(section) + " is gone";
  // The local comparison comes before any engine request, so an edited file is reported without
  // asking for its page.
  if (export_::sha256_text(*content) != entry_text(entry, "sha256")) {
    return "edited in the repository";
  }
  const std::string page_id = entry_text(entry, "page_id");
  // Without a page id there is nothing to compare in the engine, so a matching hash is enough.
  if (page_id.empty()) return "";
  const std::string canvas = entry_text(entry, "canvas");
  // operator[] inserts a null pointer for a canvas not seen before, and the reference lets the
  // next line fill that same slot.
  auto& scoped = canvases[canvas];
  if (!scoped) scoped = client.with_canvas(canvas);
  Json page;
  try {
    page = scoped->get_page(page_id);
  } catch (const engine::StatusError& e) {
    // Only a 404 is treated as drift; any other status is rethrown and ends the check in
    // export_check.
    if (e.response().status != 404) throw;
    return "its page no longer exists in Tessel";
  }
  // The stamps are compared for equality, not order, so any difference counts as a change.
  return synctools::page_updated(page) == entry_text(entry, "updated_at")
             ? ""
             : "changed in Tessel since the export";
}

// The engine's own words for a failure: its message, and for a status failure the
// "detail" of the answer when there is one.
std::string engine_text(const engine::HttpError& e) {
  std::string text = e.what();
  if (const auto* status = dynamic_cast<const engine::StatusError*>(&e)) {
    if (const auto body = core::try_parse_json(status->response().body);
        body && body->is_object() && body->contains("detail")) {
      text += ": " + core::text_form((*body)["detail"]);
    }
  }
  // Redaction runs last so that it also covers the detail taken from the response body.
  return core::redact_secrets(text);
}

}  // namespace

int export_check(engine::TesselClient& client, std::ostream& out, const export_::Env& env) {
  const auto root = export_::export_root(env);
  if (!root) {
    out << "export check: TESSEL_EXPORT_ROOT is not set — nothing to check\n";
    return EXPORT_UNUSABLE;
  }
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "not a folder" instead of throwing.
  if (!fs::is_directory(*root, ec)) {
    out << "export check: the export root " << root->string()
        << " is not a folder — correct TESSEL_EXPORT_ROOT, or export into it first\n";
    return EXPORT_UNUSABLE;
  }
  const std::string where = (*root / export_::MANIFEST_NAME).string();
  const export_::detail::ManifestFile file = export_::detail::read_manifest(*root);
  std::string unusable;
  // The order of these tests matters: file.doc is dereferenced only once the missing and
  // unreadable states are ruled out, and "files" is read only after the document is known to be an
  // object.
  if (file.state == export_::detail::ManifestFile::State::missing) {
    unusable = "no export manifest at " + where +
               " — nothing was exported there; run tessel_docs_export or tessel_page_export first";
  } else if (file.state == export_::detail::ManifestFile::State::unreadable) {
    unusable = "the export manifest " + where + " cannot be read (" + file.problem +
               ") — export again to rewrite it";
  } else if (!file.doc->is_object() || !file.doc->contains("files") ||
             !(*file.doc)["files"].is_object()) {
    unusable = "the export manifest " + where +
               " is malformed (it needs an object of files) — export again to rewrite it";
  } else if ((*file.doc)["files"].empty()) {
    // An empty list is unusable rather than clean, since a run that compared nothing must not
    // pass.
    unusable = "the export manifest " + where + " lists no files — nothing was exported";
  }
  if (!unusable.empty()) {
    out << "export check: " << unusable << '\n';
    return EXPORT_UNUSABLE;
  }

  std::map<std::string, std::shared_ptr<engine::TesselClient>> canvases;
  int checked = 0, drifted = 0;
  for (const auto& [rel, entry] : (*file.doc)["files"].items()) {
    ++checked;
    std::string problem;
    try {
      // A malformed entry counts as one drifted file, and the remaining entries are still checked.
      problem = entry.is_object() ? file_problem(*root, rel, entry, client, canvases)
                                  : "its manifest entry is not an object";
    } catch (const engine::HttpError& e) {
      // Lines already written for earlier files stay in the output, but no summary follows, so a
      // partial run cannot be mistaken for a complete one.
      out << "export check: the Tessel engine is unreachable or failing (" << engine_text(e)
          << ") — the check could not finish; start Tessel or check the API key, then run it "
             "again\n";
      return EXPORT_ENGINE_FAILED;
    }
    if (!problem.empty()) {
      ++drifted;
      out << rel << ": " << problem << '\n';
    }
  }
  out << "export check: " << checked << (checked == 1 ? " file" : " files") << ", " << drifted
      << " drifted\n";
  // Three entries with one problem print "3 files, 1 drifted" and return EXPORT_DRIFTED; the
  // status does not grow with the number of drifted files.
  return drifted ? EXPORT_DRIFTED : EXPORT_CLEAN;
}

}  // namespace tessel::launcher
