// The launcher's start-up reads: the time they may take together, and the short
// reasons it gives when they fail (for stderr and for the instructions text).
// No reason holds the API key.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "refresh/refresh.hpp"

namespace tessel::launcher {

// The probe and the docs read at start, together, finish within this many
// seconds: the budget of a scan that feeds the standing docs.
inline constexpr double STARTUP_SECONDS = refresh::DIGEST_BUILD_BUDGET_SECONDS;

// The stderr line that says why the probe failed open, for the engine at
// `origin` (http://host:port): "tessel-mcp: fail-open: the engine is not
// reachable at http://127.0.0.1:4319".
std::string fail_open_line(const std::exception& e, const std::string& origin);

// Forwards every call to the client it wraps and notes why the key lookup
// failed, so the launcher can say why the probe failed open.
class KeyLookupWitness : public engine::TesselClient {
 public:
  // `origin`: the engine's http://host:port, named when it is not reachable.
  KeyLookupWitness(engine::TesselClient& inner, std::string origin)
      : inner_(inner), origin_(std::move(origin)) {}

  // The fail_open_line of the key lookup's failure; none when it answered or was not made.
  const std::optional<std::string>& fail_open() const { return fail_open_; }

  Json whoami() override;
  Json list_pages(const engine::ListPagesOptions& options) override {
    return inner_.list_pages(options);
  }
  Json get_page(const std::string& page_id) override { return inner_.get_page(page_id); }
  Json call_tool(const std::string& name, const Json& arguments, const Json& context) override {
    return inner_.call_tool(name, arguments, context);
  }
  Json create_page(const std::string& title, const Json& blocks) override {
    return inner_.create_page(title, blocks);
  }
  Json update_page(const std::string& page_id, const std::string& title, const Json& blocks,
                   const Json& expected_updated_at) override {
    return inner_.update_page(page_id, title, blocks, expected_updated_at);
  }
  void delete_page(const std::string& page_id) override { inner_.delete_page(page_id); }
  std::string canvas() const override { return inner_.canvas(); }
  std::shared_ptr<engine::TesselClient> with_canvas(const std::string& canvas) const override {
    return inner_.with_canvas(canvas);
  }

 private:
  engine::TesselClient& inner_;
  std::string origin_;
  std::optional<std::string> fail_open_;
};

}  // namespace tessel::launcher
