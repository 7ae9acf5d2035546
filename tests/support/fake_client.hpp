// A scripted engine client for tests: each call runs the script set for it (or
// fails with TransportError when none is set) and is recorded in order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace tessel::testing {

class FakeClient : public engine::TesselClient {
 public:
  struct Call {
    // "whoami", "list_pages", "get_page", "call_tool", "create_page", "update_page",
    // "delete_page"
    std::string method;
    std::string canvas;  // the canvas the calling client addressed
    // {"limit": n}, {"page_id": id}, {"name", "arguments", "context"}, {"title", "blocks"},
    // {"page_id", "title", "blocks", "expected_updated_at"}
    Json args;
  };
  struct Script {
    std::function<Json()> whoami;
    std::function<Json(const engine::ListPagesOptions&)> list_pages;
    std::function<Json(const std::string& page_id)> get_page;
    std::function<Json(const std::string& name, const Json& arguments, const Json& context)>
        call_tool;
    std::function<Json(const std::string& title, const Json& blocks)> create_page;
    std::function<Json(const std::string& page_id, const std::string& title, const Json& blocks,
                       const Json& expected_updated_at)>
        update_page;
    std::function<void(const std::string& page_id)> delete_page;
  };

  explicit FakeClient(std::string canvas = "");

  // The scripts, shared by every client made with with_canvas(). Set them before
  // the client is used from several threads.
  Script& script();
  // Every call so far, in order, from this client and those made from it.
  std::vector<Call> calls() const;

  Json whoami() override;
  Json list_pages(const engine::ListPagesOptions& options) override;
  Json get_page(const std::string& page_id) override;
  Json call_tool(const std::string& name, const Json& arguments, const Json& context) override;
  Json create_page(const std::string& title, const Json& blocks) override;
  Json update_page(const std::string& page_id, const std::string& title, const Json& blocks,
                   const Json& expected_updated_at) override;
  void delete_page(const std::string& page_id) override;
  std::string canvas() const override { return canvas_; }
  std::shared_ptr<engine::TesselClient> with_canvas(const std::string& canvas) const override;

 private:
  struct Shared {
    Script script;
    mutable std::mutex mu;
    std::vector<Call> calls;
  };
  FakeClient(std::string canvas, std::shared_ptr<Shared> shared);
  void record(std::string method, Json args);

  std::string canvas_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessel::testing
