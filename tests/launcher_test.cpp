// The export check against a temporary export root and a scripted engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "export/export.hpp"
#include "launcher/export_check.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

namespace tessel::launcher {
namespace {

namespace fs = std::filesystem;

class ExportCheck : public ::testing::Test {
 public:
  ExportCheck() {
    client_.script().get_page = [this](const std::string& id) -> Json {
      const auto it = pages_.find(id);
      if (it == pages_.end()) {
        throw engine::StatusError("not found",
                                  {.status = 404, .body = R"({"detail": "not found"})"});
      }
      return {{"page_id", id}, {"updated_at", it->second}};
    };
  }
  export_::Env env() const {
    return [root = root_.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "TESSEL_EXPORT_ROOT") return root;
      return std::nullopt;
    };
  }

  void write(const std::string& rel, const std::string& text) {
    testing::TempDir::put(root_ / rel, text);
  }

  // Exports a managed file of page `id` as the repository-sync tools do, and notes it.
  void export_page(const std::string& rel, const std::string& id, const std::string& body) {
    write(rel, export_::render_managed_file({{"kind", "page"}, {"page_id", id}}, body));
    note(rel, {.mode = "file",
               .page_id = id,
               .canvas = "home",
               .kind = "page",
               .content_hash = export_::sha256_text(body),
               .updated_at = "2026-12-01T10:00:00Z"});
    pages_[id] = "2026-12-01T10:00:00Z";
  }

  void note(const std::string& rel, const export_::NoteOptions& options) {
    Json manifest = export_::manifest_load(root_);
    export_::manifest_note(manifest, rel, options);
    export_::manifest_save(root_, manifest);
  }

  std::pair<int, std::string> check() {
    std::ostringstream out;
    const int status = export_check(client_, out, env());
    return {status, out.str()};
  }

  testing::TempDir dir_{"tessel-export-check"};
  const fs::path root_ = dir_.path();
  testing::FakeClient client_;
  std::map<std::string, std::string> pages_;
};

TEST_F(ExportCheck, RefusesWithoutAnExportRoot) {
  std::ostringstream out;
  const int status = export_check(client_, out, [](std::string_view) { return std::nullopt; });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.str(), "export check: TESSEL_EXPORT_ROOT is not set — nothing to check\n");
}

TEST_F(ExportCheck, PassesWhenNothingDrifted) {
  export_page("docs/agent/plan.md", "p1", "# Plan\n\nShip it.");
  write("README.md",
        "# Project\n\n" + export_::section_replace(std::nullopt, "status", "All green.") + "\n");
  note("README.md", {.mode = "section",
                     .page_id = "",
                     .canvas = "home",
                     .kind = "page",
                     .content_hash = export_::sha256_text("All green."),
                     .updated_at = "",
                     .section = "status"});
  EXPECT_EQ(check(), std::make_pair(0, std::string("export check: 2 files, 0 drifted\n")));
}

TEST_F(ExportCheck, ReportsEveryKindOfDrift) {
  struct Case {
    const char* name;
    std::function<void(ExportCheck&)> drift;
    std::string line;
  };
  const Case cases[] = {
      {"edited by hand",
       [](ExportCheck& t) {
         t.write("docs/agent/plan.md", export_::render_managed_file({{"kind", "page"}}, "Edited."));
       },
       "docs/agent/plan.md: edited in the repository\n"},
      {"deleted", [](ExportCheck& t) { fs::remove(t.root_ / "docs/agent/plan.md"); },
       "docs/agent/plan.md: missing from the repository\n"},
      {"changed in the engine", [](ExportCheck& t) { t.pages_["p1"] = "2026-12-02T08:00:00Z"; },
       "docs/agent/plan.md: changed in Tessel since the export\n"},
      {"page deleted in the engine", [](ExportCheck& t) { t.pages_.erase("p1"); },
       "docs/agent/plan.md: its page no longer exists in Tessel\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    export_page("docs/agent/plan.md", "p1", "# Plan\n\nShip it.");
    c.drift(*this);
    EXPECT_EQ(check(), std::make_pair(1, c.line + "export check: 1 file, 1 drifted\n"));
  }
}

TEST_F(ExportCheck, RefusesManifestPathsOutsideTheRoot) {
  export_page("docs/agent/plan.md", "p1", "Body.");
  note("../outside.md", {.mode = "file",
                         .page_id = "p1",
                         .canvas = "home",
                         .kind = "page",
                         .content_hash = "",
                         .updated_at = ""});
  const auto [status, out] = check();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.substr(0, out.find('\n')).rfind("../outside.md: ", 0), 0u) << out;
}

}  // namespace
}  // namespace tessel::launcher
