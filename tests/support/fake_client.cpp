#include "support/fake_client.hpp"

namespace tessel::testing {
namespace {

[[noreturn]] void unscripted(const char* method) {
  throw engine::TransportError(std::string("fake client: no script for ") + method);
}

}  // namespace

FakeClient::FakeClient(std::string canvas)
    : FakeClient(std::move(canvas), std::make_shared<Shared>()) {}

FakeClient::FakeClient(std::string canvas, std::shared_ptr<Shared> shared)
    : canvas_(std::move(canvas)), shared_(std::move(shared)) {}

FakeClient::Script& FakeClient::script() { return shared_->script; }

std::vector<FakeClient::Call> FakeClient::calls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->calls;
}

void FakeClient::record(std::string method, Json args) {
  std::lock_guard lock(shared_->mu);
  shared_->calls.push_back({std::move(method), canvas_, std::move(args)});
}

Json FakeClient::whoami() {
  record("whoami", Json::object());
  if (!shared_->script.whoami) unscripted("whoami");
  return shared_->script.whoami();
}

Json FakeClient::list_pages(const engine::ListPagesOptions& options) {
  record("list_pages", {{"limit", options.limit}});
  if (!shared_->script.list_pages) unscripted("list_pages");
  return shared_->script.list_pages(options);
}

Json FakeClient::get_page(const std::string& page_id) {
  record("get_page", {{"page_id", page_id}});
  if (!shared_->script.get_page) unscripted("get_page");
  return shared_->script.get_page(page_id);
}

Json FakeClient::call_tool(const std::string& name, const Json& arguments, const Json& context) {
  record("call_tool", {{"name", name}, {"arguments", arguments}, {"context", context}});
  if (!shared_->script.call_tool) unscripted("call_tool");
  return shared_->script.call_tool(name, arguments, context);
}

std::shared_ptr<engine::TesselClient> FakeClient::with_canvas(const std::string& canvas) const {
  return std::shared_ptr<FakeClient>(new FakeClient(canvas, shared_));
}

}  // namespace tessel::testing
