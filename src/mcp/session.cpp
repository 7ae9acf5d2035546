#include "mcp/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace tessel::mcp {
namespace {

// A request method this connection has no handler for.
struct MethodNotFound {};

const Json& field(const Json& params, const char* key) {
  static const Json absent;
  const auto it = params.find(key);
  return it == params.end() ? absent : *it;
}

std::string text_param(const Json& params, const char* key) {
  const Json& v = field(params, key);
  if (!v.is_string())
    throw InvalidParams(std::string("Invalid params: ") + key + " must be a string");
  return v.get<std::string>();
}

// "arguments": absent or null is none; anything but an object is refused.
std::optional<Json> arguments_param(const Json& params) {
  const Json& v = field(params, "arguments");
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) throw InvalidParams("Invalid params: arguments must be an object");
  return v;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

Json answer(const Json& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json error_answer(const Json* id, int code, std::string_view message) {
  Json out = {{"jsonrpc", "2.0"}};
  // Without a usable id the answer carries none at all.
  if (id != nullptr) out["id"] = *id;
  out["error"] = {{"code", code}, {"message", message}};
  return out;
}

}  // namespace

struct Session::State : std::enable_shared_from_this<Session::State> {
  struct Call {
    Json id;
    std::stop_source stop;
  };

  std::string name;
  ServerOptions options;
  Server::Handlers handlers;
  Writer writer;

  std::mutex write_mutex;
  bool closed = false;  // under write_mutex
  std::atomic<bool> broken{false};
  std::atomic<bool> stopped{false};  // no more lines are read

  std::mutex calls_mutex;
  std::condition_variable calls_done;
  std::vector<std::shared_ptr<Call>> calls;  // cancellable: handler still running
  std::size_t running = 0;                   // tools/call threads not yet ended

  void send(const Json& message) noexcept;
  void send_error(const Json* id, int code, std::string_view message) noexcept {
    send(error_answer(id, code, message));
  }
  // The answer of a request that ended with the current exception (none for a
  // cancelled one).
  std::optional<Json> failure(const Json& id, std::string_view method) noexcept;

  void request(const Json& id, const std::string& method, const Json& params);
  void notification(const std::string& method, const Json& params);
  void start_call(const Json& id, const Json& params);
  void run_call(const std::shared_ptr<Call>& call, std::string name,
                std::optional<Json> arguments) noexcept;

  Json initialize(const Json& params);
  Json ping(const Json&) { return Json::object(); }
  Json list_tools(const Json& params);
  Json list_prompts(const Json& params);
  Json get_prompt(const Json& params);
};

void Session::State::send(const Json& message) noexcept {
  std::string text;
  try {
    text = core::json_text(message);
  } catch (...) {
    core::logger().error("could not write an answer");
    return;
  }
  std::lock_guard lock(write_mutex);
  if (closed || broken) return;
  bool ok = false;
  try {
    ok = writer(text);
  } catch (...) {
  }
  if (!ok) broken = true;
}

std::optional<Json> Session::State::failure(const Json& id, std::string_view method) noexcept {
  try {
    throw;
  } catch (const Cancelled&) {
    return std::nullopt;
  } catch (const MethodNotFound&) {
    return error_answer(&id, METHOD_NOT_FOUND, "Method not found");
  } catch (const InvalidParams& e) {
    return error_answer(&id, INVALID_PARAMS, e.what());
  } catch (const std::exception& e) {
    core::logger().warn("request {} failed: {}", method, core::error_type_name(e));
  } catch (...) {
    core::logger().warn("request {} failed: {}", method, "unknown exception");
  }
  return error_answer(&id, INTERNAL_ERROR, "Internal error");
}

Json Session::State::initialize(const Json& params) {
  const std::string wanted = text_param(params, "protocolVersion");
  for (const char* key : {"capabilities", "clientInfo"}) {
    const Json& v = field(params, key);
    if (!v.is_null() && !v.is_object())
      throw InvalidParams(std::string("Invalid params: ") + key + " must be an object");
  }
  const bool known = std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), wanted) !=
                     PROTOCOL_VERSIONS.end();
  Json result = {
      {"protocolVersion", known ? wanted : PROTOCOL_VERSIONS.front()},
      {"capabilities",
       {{"prompts", {{"listChanged", false}}}, {"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", name}, {"version", options.version}}},
  };
  if (!options.instructions.empty()) result["instructions"] = options.instructions;
  return result;
}

Json Session::State::list_tools(const Json&) {
  if (!handlers.list_tools) throw MethodNotFound{};
  Json tools = Json::array();
  for (const Tool& t : handlers.list_tools()) tools.push_back(to_json(t));
  return {{"tools", std::move(tools)}};
}

Json Session::State::list_prompts(const Json&) {
  if (!handlers.list_prompts) throw MethodNotFound{};
  Json prompts = Json::array();
  for (const Prompt& p : handlers.list_prompts()) prompts.push_back(to_json(p));
  return {{"prompts", std::move(prompts)}};
}

Json Session::State::get_prompt(const Json& params) {
  if (!handlers.get_prompt) throw MethodNotFound{};
  const std::string prompt = text_param(params, "name");
  return to_json(handlers.get_prompt(prompt, arguments_param(params)));
}

void Session::State::request(const Json& id, const std::string& method, const Json& params) {
  using Method = Json (State::*)(const Json&);
  static const std::pair<std::string_view, Method> METHODS[] = {
      {"initialize", &State::initialize},  {"ping", &State::ping},
      {"tools/list", &State::list_tools},  {"prompts/list", &State::list_prompts},
      {"prompts/get", &State::get_prompt},
  };
  try {
    if (method == "tools/call") {
      if (!params.is_object()) throw InvalidParams("Invalid params: params must be an object");
      start_call(id, params);
      return;
    }
    const auto* hit = std::find_if(std::begin(METHODS), std::end(METHODS),
                                   [&](const auto& m) { return m.first == method; });
    if (hit == std::end(METHODS)) throw MethodNotFound{};
    if (!params.is_object()) throw InvalidParams("Invalid params: params must be an object");
    send(answer(id, (this->*(hit->second))(params)));
  } catch (...) {
    if (auto out = failure(id, method)) send(*out);
  }
}

void Session::State::notification(const std::string& method, const Json& params) {
  if (method != "notifications/cancelled" || !params.is_object()) return;
  const Json& target = field(params, "requestId");
  std::lock_guard lock(calls_mutex);
  for (const auto& call : calls)
    if (call->id == target) call->stop.request_stop();
}

void Session::State::start_call(const Json& id, const Json& params) {
  if (!handlers.call_tool) throw MethodNotFound{};
  std::string tool = text_param(params, "name");
  std::optional<Json> arguments = arguments_param(params);
  auto call = std::make_shared<Call>(Call{.id = id, .stop = {}});
  bool duplicate = false;
  {
    std::lock_guard lock(calls_mutex);
    duplicate = std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c->id == id; });
    if (!duplicate) {
      calls.push_back(call);
      ++running;
    }
  }
  if (duplicate) {
    send_error(&id, INVALID_REQUEST, "Invalid Request: request id already in use");
    return;
  }
  try {
    // The thread owns a reference to the state, so a call abandoned at close
    // can still end safely.
    std::thread([self = shared_from_this(), call, tool = std::move(tool),
                 arguments = std::move(arguments)]() mutable {
      self->run_call(call, std::move(tool), std::move(arguments));
    }).detach();
  } catch (...) {
    std::lock_guard lock(calls_mutex);
    calls.erase(std::find(calls.begin(), calls.end(), call));
    --running;
    throw;
  }
}

void Session::State::run_call(const std::shared_ptr<Call>& call, std::string tool,
                              std::optional<Json> arguments) noexcept {
  std::optional<Json> out;
  {
    detail::CancellationScope scope(call->stop.get_token());
    try {
      out = answer(call->id, to_json(handlers.call_tool(tool, arguments)));
    } catch (...) {
      out = failure(call->id, "tools/call");
    }
  }
  bool cancelled = false;
  {
    std::lock_guard lock(calls_mutex);
    cancelled = call->stop.stop_requested();
    calls.erase(std::find(calls.begin(), calls.end(), call));
  }
  if (out && !cancelled) send(*out);
  std::lock_guard lock(calls_mutex);
  --running;
  calls_done.notify_all();
}

Session::Session(const Server& server, Writer writer) : state_(std::make_shared<State>()) {
  state_->name = server.name();
  state_->options = server.options();
  state_->handlers = server.handlers();
  state_->writer = std::move(writer);
}

Session::~Session() { close(std::chrono::milliseconds(0)); }

void Session::handle_line(std::string_view line) {
  State& s = *state_;
  if (s.stopped || line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  const std::optional<Json> message = core::try_parse_json(line);
  if (!message) return s.send_error(nullptr, PARSE_ERROR, "Parse error");
  // Batches are not part of MCP: an array is an invalid request like any non-object.
  if (!message->is_object()) return s.send_error(nullptr, INVALID_REQUEST, "Invalid Request");
  const auto id = message->find("id");
  const bool has_id = id != message->end();
  const Json* usable_id = has_id && valid_id(*id) ? &*id : nullptr;
  const auto version = message->find("jsonrpc");
  const auto method = message->find("method");
  const bool versioned = version != message->end() && *version == "2.0";
  if (versioned && method != message->end() && method->is_string()) {
    const auto params_it = message->find("params");
    static const Json NO_PARAMS = Json::object();
    const Json& params = params_it == message->end() ? NO_PARAMS : *params_it;
    if (!has_id) return s.notification(method->get<std::string>(), params);
    if (usable_id != nullptr) return s.request(*usable_id, method->get<std::string>(), params);
  } else if (versioned && method == message->end() && usable_id != nullptr &&
             (message->contains("result") || message->contains("error"))) {
    return;  // an answer to a request of ours; we send none
  }
  s.send_error(usable_id, INVALID_REQUEST, "Invalid Request");
}

void Session::handle_overlong(std::size_t max_line) {
  if (state_->stopped) return;
  state_->send_error(nullptr, INVALID_REQUEST,
                     "Invalid Request: message longer than " + std::to_string(max_line) + " bytes");
}

std::size_t Session::close(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.stopped.exchange(true)) return 0;
  std::size_t abandoned = 0;
  {
    std::unique_lock lock(s.calls_mutex);
    s.calls_done.wait_for(lock, grace, [&] { return s.running == 0; });
    abandoned = s.running;
    // Calls still waiting for a slot leave the line without running.
    for (const auto& call : s.calls) call->stop.request_stop();
  }
  std::lock_guard lock(s.write_mutex);
  s.closed = true;
  return abandoned;
}

bool Session::broken() const { return state_->broken; }

std::size_t Session::running() const {
  std::lock_guard lock(state_->calls_mutex);
  return state_->running;
}

}  // namespace tessel::mcp
