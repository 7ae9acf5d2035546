// Scans of the docs canvas: the missing-canvas signal, and the start-up read.
#include <exception>

#include "core/errors.hpp"
#include "core/format.hpp"
#include "doctools/doctools.hpp"
#include "explain/explain.hpp"

namespace tessel::doctools {

bool DocsScan::complete() const {
  return !notes.contains("truncated") && !notes.contains("budget");
}

namespace {

// The docs canvas as the scan reads it: a listed page that is gone when it is
// fetched (another agent deleted it meanwhile) reads as an empty detail, which
// is no doc.
class ScanClient : public engine::TesselClient {
 public:
  explicit ScanClient(engine::TesselClient& client) : client_(client) {}

  Json list_pages(const engine::ListPagesOptions& options) override {
    return client_.list_pages(options);
  }
  Json get_page(const std::string& page_id) override {
    try {
      return client_.get_page(page_id);
    } catch (const engine::StatusError& e) {
      if (e.response().status != 404 || engine::canvas_missing(e.response())) throw;
      return Json::object();
    }
  }
  Json whoami() override { return client_.whoami(); }
  Json call_tool(const std::string& name, const Json& arguments, const Json& context) override {
    return client_.call_tool(name, arguments, context);
  }
  Json create_page(const std::string& title, const Json& blocks) override {
    return client_.create_page(title, blocks);
  }
  Json update_page(const std::string& page_id, const std::string& title, const Json& blocks,
                   const Json& expected_updated_at) override {
    return client_.update_page(page_id, title, blocks, expected_updated_at);
  }
  void delete_page(const std::string& page_id) override { client_.delete_page(page_id); }
  std::string canvas() const override { return client_.canvas(); }
  std::shared_ptr<engine::TesselClient> with_canvas(const std::string& canvas) const override {
    return client_.with_canvas(canvas);
  }

 private:
  engine::TesselClient& client_;
};

}  // namespace

DocsScan scan_docs(engine::TesselClient& docs_client, const refresh::RegistryOptions& options) {
  try {
    ScanClient client(docs_client);
    refresh::Registry registry = refresh::derive_registry(client, options);
    return {.docs = std::move(registry.docs), .notes = std::move(registry.notes)};
  } catch (const engine::StatusError& e) {
    if (engine::canvas_missing(e.response())) return {.missing = true};
    throw;
  }
}

refresh::StandingDocs read_standing(engine::TesselClient& docs_client,
                                    const refresh::RegistryOptions& options) {
  try {
    DocsScan scan = scan_docs(docs_client, options);
    // A doc past the cut would silently vanish from a partial set.
    if (scan.notes.contains("truncated")) {
      return {.error = "the docs canvas holds more than " + std::to_string(options.max_pages) +
                       " pages"};
    }
    if (scan.notes.contains("budget")) {
      return {.error = "the docs canvas was not read in full within " +
                       core::format_seconds(options.budget_seconds.value_or(0)) + " s"};
    }
    return {.docs = std::move(scan.docs)};
  } catch (const std::exception& e) {
    return {.error = explain::failure_reason(e)};
  }
}

}  // namespace tessel::doctools
