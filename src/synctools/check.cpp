// The export check: the files of the export manifest against the repository and the engine.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/secrets.hpp"
#include "explain/explain.hpp"
#include "synctools/internal.hpp"
#include "synctools/synctools.hpp"

namespace tessel::synctools {
namespace {

namespace fs = std::filesystem;
using detail::entry_text;

// Every route answered 404 without the engine's missing-canvas signal: no pages are served
// at this URL, so a 404 of a page says nothing about the page.
struct NoPages {
  std::string text;  // the engine's words for the 404
};

// The engine's own words for a failure: its message, and for a status failure the
// engine's reason when it gives one.
std::string engine_text(const engine::HttpError& e) {
  // A failure that is not a StatusError, such as one without any response, keeps only its message,
  // because there is no response to take a reason from.
  std::string text = e.what();
  if (const auto* status = dynamic_cast<const engine::StatusError*>(&e)) {
    if (const std::string reason = explain::engine_reason(&status->response()); !reason.empty()) {
      text += ": " + reason;
    }
  }
  // Redaction runs on the joined text, so it covers the engine's reason as well as the message.
  return export_::shown(core::redact_secrets(text));
}

// The clients of the canvases the manifest names, and whether each serves pages.
struct Canvases {
  // Borrowed, not owned: the client passed in must outlive this object.
  engine::TesselClient& client;
  std::map<std::string, std::shared_ptr<engine::TesselClient>> clients{};
  std::map<std::string, bool> served{};

  // The returned reference stays valid as long as this object, since entries are never removed. If
  // with_canvas throws, the slot stays null and the next call tries again.
  engine::TesselClient& of(const std::string& canvas) {
    auto& scoped = clients[canvas];
    if (!scoped) scoped = client.with_canvas(canvas);
    return *scoped;
  }
  // Whether the engine serves the pages of canvas: its listing answers, or answers that the
  // canvas is gone. Other failures pass to the caller.
  bool serves(const std::string& canvas) {
    // Only a settled answer is cached. A failure that is rethrown below stores nothing, so a later
    // call asks the engine again.
    if (const auto it = served.find(canvas); it != served.end()) return it->second;
    bool answer = true;
    try {
      // The listed pages are discarded and only the fact of an answer counts, so one page is
      // enough.
      of(canvas).list_pages({.limit = 1});
    } catch (const engine::StatusError& e) {
      if (e.response().status != 404) throw;
      // A 404 with the missing-canvas signal still gives true: the engine does serve pages here,
      // just not for this canvas. A 404 without it gives false.
      answer = engine::canvas_missing(e.response());
    }
    return served[canvas] = answer;
  }
};

// Why the file no longer matches its entry, or "" when it does. Engine failures other than
// a missing page pass to the caller; NoPages when a 404 cannot be told from a wrong URL.
std::string file_problem(const fs::path& root, const std::string& rel, const Json& entry,
                         Canvases& canvases) {
  std::optional<std::string> text;
  try {
    // The three kinds of error caught below become this file's problem, so one bad path or
    // unreadable file does not stop the check of the others.
    text = export_::read_beneath(root, export_::fenced(root, rel));
  } catch (const InvalidArgument& e) {
    return e.what();
  } catch (const fs::filesystem_error& e) {
    return std::string("cannot be read (") + e.code().message() + ")";
  } catch (const ValueError&) {
    return "is not UTF-8 text";
  }
  if (!text) return "missing from the repository";
  const std::string section = entry_text(entry, "section");
  const std::optional<std::string> content = detail::exported_content(
      *text, section.empty() ? std::nullopt : std::optional<std::string>(section));
  if (!content) return "its marked section " + core::quote(section) + " is gone";
  // The hash is compared before the engine is asked. A file edited locally is therefore reported
  // as such without a request, even if its page has changed too.
  if (export_::sha256_text(*content) != entry_text(entry, "sha256")) {
    return "edited in the repository";
  }
  const std::string page_id = entry_text(entry, "page_id");
  // Without a page id there is nothing to compare in the engine, so a matching hash settles it.
  if (page_id.empty()) return "";
  const std::string canvas = entry_text(entry, "canvas");
  Json page;
  try {
    page = canvases.of(canvas).get_page(page_id);
  } catch (const engine::StatusError& e) {
    if (e.response().status != 404) throw;
    // The listing is asked for only when the 404 itself carries no missing-canvas signal. Three
    // missing pages on one served canvas cost three page requests but a single listing, because
    // serves() remembers its answer.
    if (!engine::canvas_missing(e.response()) && !canvases.serves(canvas)) {
      throw NoPages{engine_text(e)};
    }
    return "its page no longer exists in Tessel";
  }
  // The stamps are compared for equality, not order, so a page whose stamp is older than the
  // recorded one also counts as changed.
  return detail::page_updated(page) == entry_text(entry, "updated_at")
             ? ""
             : "changed in Tessel since the export";
}

}  // namespace

// Works in stages: root and manifest are validated without any engine request, each failure there
// giving "unusable"; then each entry goes through file_problem; last come the leftover temporary
// files and the summary. An engine failure ends the run early as "engine_failed".
CheckReport export_check(engine::TesselClient& client, const export_::Env& env) {
  const auto unusable = [](std::string line) {
    return CheckReport{.outcome = CheckOutcome::unusable, .lines = {"export check: " + line}};
  };
  const auto root = export_::export_root(env);
  if (!root) return unusable("TESSEL_EXPORT_ROOT is not set — nothing to check");
  // With the error_code overload a failed lookup does not throw; an absent path comes back as
  // not_found, which exists() turns into false. Links are followed, so a link to a folder passes.
  std::error_code ec;
  const fs::file_status root_status = fs::status(*root, ec);
  if (!fs::exists(root_status)) {
    return unusable("the export root " + export_::shown(root->string()) +
                    " does not exist — create that folder or correct TESSEL_EXPORT_ROOT, then "
                    "export into it");
  }
  if (!fs::is_directory(root_status)) {
    return unusable("the export root " + export_::shown(root->string()) +
                    " is not a folder — correct TESSEL_EXPORT_ROOT");
  }
  const std::string where = export_::shown((*root / export_::MANIFEST_NAME).string());
  const export_::ManifestFile file = export_::read_manifest(*root);
  const std::string recover = " — " + std::string(detail::MANIFEST_REMEDY) + ", then export again";
  if (file.state == export_::ManifestFile::State::missing) {
    return unusable("no export manifest at " + where +
                    " — nothing was exported there; run tessel_docs_export or tessel_page_export "
                    "first");
  }
  if (file.state == export_::ManifestFile::State::unreadable) {
    return unusable("the export manifest " + where + " cannot be read (" +
                    export_::shown(file.problem) + ")" + recover);
  }
  // The order of the tests matters: "files" is read only once the document is known to be an
  // object that holds it. The missing and unreadable states were turned away above, before doc is
  // dereferenced.
  if (!file.doc->is_object() || !file.doc->contains("files") || !(*file.doc)["files"].is_object()) {
    return unusable("the export manifest " + where + " is malformed (it needs an object of files)" +
                    recover);
  }
  const Json& files = (*file.doc)["files"];
  if (files.empty()) {
    return unusable("the export manifest " + where + " lists no files — nothing was exported");
  }

  CheckReport report{.outcome = CheckOutcome::clean, .lines = {}};
  // Returns a copy of the report with the problems found so far still in it, followed by the
  // failure line. No summary is added, since the counts would cover only part of the manifest.
  const auto failed = [&](std::string line) {
    report.outcome = CheckOutcome::engine_failed;
    report.lines.push_back("export check: " + line);
    return report;
  };
  // Shared by all entries, so files of the same canvas reuse one scoped client and one serves()
  // answer.
  Canvases canvases{.client = client};
  int checked = 0, drifted = 0;
  for (const auto& [rel, entry] : files.items()) {
    ++checked;
    std::string problem;
    // Both handlers return from the function: an engine failure says nothing about the file at
    // hand, so it must not be counted as drift.
    try {
      problem = entry.is_object() ? file_problem(*root, rel, entry, canvases)
                                  : "its manifest entry is not an object";
    } catch (const NoPages& e) {
      return failed("the engine answers 404 with no sign of a missing canvas (" + e.text +
                    ") — it serves no pages at this --engine-url, so the check could not finish; "
                    "correct --engine-url, then run it again");
    } catch (const engine::HttpError& e) {
      return failed("the Tessel engine is unreachable or failing (" + engine_text(e) +
                    ") — the check could not finish; start Tessel or check the API key, then run "
                    "it again");
    }
    if (!problem.empty()) {
      ++drifted;
      report.lines.push_back(export_::shown(rel) + ": " + problem);
    }
  }
  // Reached only when every entry could be checked; an early return skips this search.
  const std::vector<export_::Leftover> leftovers =
      export_::find_leftovers(*root, detail::export_folders(files, export_::export_dir(env)));
  for (const export_::Leftover& l : leftovers) {
    report.lines.push_back(
        l.path +
        (l.orphaned ? ": a temporary file left by an export that was stopped midway — "
                      "the next export removes it"
                    : ": a temporary file of an export that is running (process " +
                          std::to_string(l.pid) + ") — run the check again once it has finished"));
  }
  // Leftovers are counted apart from drifted files: three entries with one edited and two
  // leftovers give "export check: 3 files, 1 drifted, 2 temporary files".
  std::string summary = "export check: " + std::to_string(checked) +
                        (checked == 1 ? " file, " : " files, ") + std::to_string(drifted) +
                        " drifted";
  if (!leftovers.empty()) {
    summary += ", " + std::to_string(leftovers.size()) +
               (leftovers.size() == 1 ? " temporary file" : " temporary files");
  }
  report.lines.push_back(std::move(summary));
  // Leftovers alone are enough: a summary with "0 drifted, 1 temporary file" still has the outcome
  // drifted.
  if (drifted > 0 || !leftovers.empty()) report.outcome = CheckOutcome::drifted;
  return report;
}

}  // namespace tessel::synctools
