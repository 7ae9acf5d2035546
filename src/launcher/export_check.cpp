#include "launcher/export_check.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace tessel::launcher {
namespace {

std::string text_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the file holds now, as the export hashed it (the body or section without
// its trailing line feeds); none when it is gone.
std::optional<std::string> exported_content(const std::filesystem::path& root,
                                            const std::string& rel, const Json& entry) {
  const std::filesystem::path path = export_::fenced(root, rel);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text =
      core::replace_all(core::replace_all(buf.str(), "\r\n", "\n"), "\r", "\n");
  std::optional<std::string> content;
  if (text_of(entry, "mode") == "section") {
    content = export_::section_extract(text, text_of(entry, "section"));
  } else {
    export_::ParsedFile parsed = export_::parse_frontmatter(text);
    content = parsed.meta ? std::move(parsed.text) : text;
  }
  if (content) content = core::rstrip(*content, "\n");
  return content;
}

}  // namespace

int export_check(engine::TesselClient& client, std::ostream& out, const export_::Env& env) {
  const auto root = export_::export_root(env);
  if (!root) {
    out << "export check: TESSEL_EXPORT_ROOT is not set — nothing to check\n";
    return 2;
  }
  const Json manifest = export_::manifest_load(*root);
  std::map<std::string, std::shared_ptr<engine::TesselClient>> canvases;
  int checked = 0, drifted = 0;
  for (const auto& [rel, entry] : manifest["files"].items()) {
    if (!entry.is_object()) continue;
    ++checked;
    std::string problem;
    try {
      const auto content = exported_content(*root, rel, entry);
      if (!content) {
        problem = "missing from the repository";
      } else if (export_::sha256_text(*content) != text_of(entry, "sha256")) {
        problem = "edited in the repository";
      } else if (const std::string page_id = text_of(entry, "page_id"); !page_id.empty()) {
        const std::string canvas = text_of(entry, "canvas");
        auto& scoped = canvases[canvas];
        if (!scoped) scoped = client.with_canvas(canvas);
        const Json page = scoped->get_page(page_id);
        const auto updated = page.find("updated_at");
        const std::string now =
            updated != page.end() && !updated->is_null() ? core::text_form(*updated) : "";
        if (now != text_of(entry, "updated_at")) problem = "changed in Tessel since the export";
      }
    } catch (const engine::StatusError& e) {
      problem = e.response().status == 404
                    ? "its page no longer exists in Tessel"
                    : "the engine answered HTTP " + std::to_string(e.response().status);
    } catch (const InvalidArgument& e) {
      problem = e.what();
    }
    if (!problem.empty()) {
      ++drifted;
      out << rel << ": " << problem << '\n';
    }
  }
  out << "export check: " << checked << (checked == 1 ? " file" : " files") << ", " << drifted
      << " drifted\n";
  return drifted ? 1 : 0;
}

}  // namespace tessel::launcher
