/*
 * Runs engine calls against functions set by a test. A call first logs its method name, the
 * client's canvas and its arguments, then hands over to the matching function, or throws when that
 * is empty. The log and the functions sit in one shared block, while each client keeps its own
 * canvas. The mutex covers only the log, so functions run unlocked and may use the client again,
 * but must handle concurrent calls themselves.
 */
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

// Returns a copy made under the lock, so the caller can walk it while other threads add calls.
std::vector<FakeClient::Call> FakeClient::calls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->calls;
}

void FakeClient::record(std::string method, Json args) {
  std::lock_guard lock(shared_->mu);
  shared_->calls.push_back({std::move(method), canvas_, std::move(args)});
}

Json FakeClient::whoami() {
  // Recording comes before the check for a script, here and in the other calls, so a call that
  // throws is still in the log.
  record("whoami", Json::object());
  if (!shared_->script.whoami) unscripted("whoami");
  return shared_->script.whoami();
}

Json FakeClient::list_pages(const engine::ListPagesOptions& options) {
  // Only the limit is logged; the full options reach just the script.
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

Json FakeClient::create_page(const std::string& title, const Json& blocks) {
  record("create_page", {{"title", title}, {"blocks", blocks}});
  if (!shared_->script.create_page) unscripted("create_page");
  return shared_->script.create_page(title, blocks);
}

Json FakeClient::update_page(const std::string& page_id, const std::string& title,
                             const Json& blocks, const Json& expected_updated_at) {
  record("update_page", {{"page_id", page_id},
                         {"title", title},
                         {"blocks", blocks},
                         {"expected_updated_at", expected_updated_at}});
  if (!shared_->script.update_page) unscripted("update_page");
  return shared_->script.update_page(page_id, title, blocks, expected_updated_at);
}

void FakeClient::delete_page(const std::string& page_id) {
  record("delete_page", {{"page_id", page_id}});
  if (!shared_->script.delete_page) unscripted("delete_page");
  shared_->script.delete_page(page_id);
}

std::shared_ptr<engine::TesselClient> FakeClient::with_canvas(const std::string& canvas) const {
  // Uses new because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<FakeClient>(new FakeClient(canvas, shared_));
}

}  // namespace tessel::testing
