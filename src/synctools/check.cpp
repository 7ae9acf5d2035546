#include "launcher/export_check.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "explain/explain.hpp"
#include "synctools/synctools.hpp"

namespace tessel::launcher {
namespace {

namespace fs = std::filesystem;
using synctools::entry_text;

// Every route answered 404 without the engine's missing-canvas signal: no pages are served
// at this URL, so a 404 of a page says nothing about the page.
struct NoPages {
  std::string text;  // the engine's words for the 404
};

// A text on one line of the report: as it is, or quoted with its control characters escaped
// when it holds any, so that no name or engine text can split a line or fake one.
std::string one_line(const std::string& text) {
  for (const char32_t c : core::to_u32(text)) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return core::quote(text);
  }
  return text;
}

// The engine's own words for a failure: its message, and for a status failure the
// engine's reason when it gives one.
std::string engine_text(const engine::HttpError& e) {
  std::string text = e.what();
  if (const auto* status = dynamic_cast<const engine::StatusError*>(&e)) {
    if (const std::string reason = explain::engine_reason(&status->response()); !reason.empty()) {
      text += ": " + reason;
    }
  }
  return one_line(core::redact_secrets(text));
}

// The clients of the canvases the manifest names, and whether each serves pages.
struct Canvases {
  engine::TesselClient& client;
  std::map<std::string, std::shared_ptr<engine::TesselClient>> clients{};
  std::map<std::string, bool> served{};

  engine::TesselClient& of(const std::string& canvas) {
    auto& scoped = clients[canvas];
    if (!scoped) scoped = client.with_canvas(canvas);
    return *scoped;
  }
  // Whether the engine serves the pages of canvas: its listing answers, or answers that the
  // canvas is gone. Other failures pass to the caller.
  bool serves(const std::string& canvas) {
    if (const auto it = served.find(canvas); it != served.end()) return it->second;
    bool answer = true;
    try {
      of(canvas).list_pages({.limit = 1});
    } catch (const engine::StatusError& e) {
      if (e.response().status != 404) throw;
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
  const std::optional<std::string> content = synctools::exported_content(
      *text, section.empty() ? std::nullopt : std::optional<std::string>(section));
  if (!content) return "its marked section " + core::quote(section) + " is gone";
  if (export_::sha256_text(*content) != entry_text(entry, "sha256")) {
    return "edited in the repository";
  }
  const std::string page_id = entry_text(entry, "page_id");
  if (page_id.empty()) return "";
  const std::string canvas = entry_text(entry, "canvas");
  Json page;
  try {
    page = canvases.of(canvas).get_page(page_id);
  } catch (const engine::StatusError& e) {
    if (e.response().status != 404) throw;
    if (!engine::canvas_missing(e.response()) && !canvases.serves(canvas)) {
      throw NoPages{engine_text(e)};
    }
    return "its page no longer exists in Tessel";
  }
  return synctools::page_updated(page) == entry_text(entry, "updated_at")
             ? ""
             : "changed in Tessel since the export";
}

}  // namespace

int export_check(engine::TesselClient& client, std::ostream& out, const export_::Env& env) {
  const auto root = export_::export_root(env);
  if (!root) {
    out << "export check: TESSEL_EXPORT_ROOT is not set — nothing to check\n";
    return EXPORT_UNUSABLE;
  }
  std::error_code ec;
  const fs::file_status root_status = fs::status(*root, ec);
  if (!fs::exists(root_status)) {
    out << "export check: the export root " << one_line(root->string())
        << " does not exist — create that folder or correct TESSEL_EXPORT_ROOT, then export "
           "into it\n";
    return EXPORT_UNUSABLE;
  }
  if (!fs::is_directory(root_status)) {
    out << "export check: the export root " << one_line(root->string())
        << " is not a folder — correct TESSEL_EXPORT_ROOT\n";
    return EXPORT_UNUSABLE;
  }
  const std::string where = one_line((*root / export_::MANIFEST_NAME).string());
  const export_::ManifestFile file = export_::read_manifest(*root);
  const std::string recover =
      " — " + std::string(synctools::MANIFEST_REMEDY) + ", then export again";
  std::string unusable;
  if (file.state == export_::ManifestFile::State::missing) {
    unusable = "no export manifest at " + where +
               " — nothing was exported there; run tessel_docs_export or tessel_page_export first";
  } else if (file.state == export_::ManifestFile::State::unreadable) {
    unusable = "the export manifest " + where + " cannot be read (" + one_line(file.problem) + ")" +
               recover;
  } else if (!file.doc->is_object() || !file.doc->contains("files") ||
             !(*file.doc)["files"].is_object()) {
    unusable =
        "the export manifest " + where + " is malformed (it needs an object of files)" + recover;
  } else if ((*file.doc)["files"].empty()) {
    unusable = "the export manifest " + where + " lists no files — nothing was exported";
  }
  if (!unusable.empty()) {
    out << "export check: " << unusable << '\n';
    return EXPORT_UNUSABLE;
  }

  Canvases canvases{.client = client};
  int checked = 0, drifted = 0;
  for (const auto& [rel, entry] : (*file.doc)["files"].items()) {
    ++checked;
    std::string problem;
    try {
      problem = entry.is_object() ? file_problem(*root, rel, entry, canvases)
                                  : "its manifest entry is not an object";
    } catch (const NoPages& e) {
      out << "export check: the engine answers 404 with no sign of a missing canvas (" << e.text
          << ") — it serves no pages at this --engine-url, so the check could not finish; "
             "correct --engine-url, then run it again\n";
      return EXPORT_ENGINE_FAILED;
    } catch (const engine::HttpError& e) {
      out << "export check: the Tessel engine is unreachable or failing (" << engine_text(e)
          << ") — the check could not finish; start Tessel or check the API key, then run it "
             "again\n";
      return EXPORT_ENGINE_FAILED;
    }
    if (!problem.empty()) {
      ++drifted;
      out << one_line(rel) << ": " << problem << '\n';
    }
  }
  out << "export check: " << checked << (checked == 1 ? " file" : " files") << ", " << drifted
      << " drifted\n";
  return drifted ? EXPORT_DRIFTED : EXPORT_CLEAN;
}

}  // namespace tessel::launcher
