/*
 * Takes a line from text to answer on the reader thread. handle_line parses it, message sorts out
 * requests, notifications and invalid input, and request finds the method in a table and turns
 * exceptions into error answers. Answers leave through emit or answer, which look at batch_ to
 * choose between the writer and the batch being read. Only tools/call can leave work behind, which
 * the call runner then answers from a worker thread.
 */
#include "mcp/session.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"

namespace tessel::mcp {
namespace {

const Json& field(const Json& params, const char* key) {
  // Static because field returns a reference, which must outlive the call. Being null, it makes an
  // absent key look the same as an explicit null to the callers.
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

// A null, fractional or structured id is refused: 7 and "7" pass, 7.5 does not.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// The name of a valid id among the calls in flight: its JSON text, so 1 and "1" differ.
std::string id_key(const Json& id) { return core::json_text(id); }

bool always(const Server::Handlers&) { return true; }

}  // namespace

// A request method: whether a connection serves it, and how it is answered
// (params already checked to be an object).
struct Session::Methods {
  std::string_view name;
  // Reads the handlers at each request. A true result is also what lets the answer method use its
  // list or handler without checking it again.
  bool (*served)(const Server::Handlers& h);
  void (Session::*answer)(const Json& id, const Json& params);

  // Every method served; a request for any other is answered -32601 by request().
  static const Methods ALL[6];
};

const Session::Methods Session::Methods::ALL[6] = {
    {"initialize", always, &Session::initialize},
    {"ping", always, &Session::ping},
    {"tools/list", [](const Server::Handlers& h) { return h.list_tools.has_value(); },
     &Session::list_tools},
    {"prompts/list", [](const Server::Handlers& h) { return h.list_prompts.has_value(); },
     &Session::list_prompts},
    {"prompts/get", [](const Server::Handlers& h) { return static_cast<bool>(h.get_prompt); },
     &Session::get_prompt},
    {"tools/call", [](const Server::Handlers& h) { return static_cast<bool>(h.call_tool); },
     &Session::call_tool},
};

Session::Session(const Server& server, CallRunner& calls)
    : handlers_(server.handlers()), calls_(calls) {}

void Session::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  const std::optional<Json> message = core::try_parse_json(line);
  if (!message) return calls_.writer().send(error_line(nullptr, PARSE_ERROR, "Parse error"));
  if (!message->is_array()) return this->message(*message);
  // Batches exist in one protocol version only; elsewhere an array is no message.
  if (protocol_ != BATCH_VERSION || message->empty())
    return calls_.writer().send(error_line(nullptr, INVALID_REQUEST, "Invalid Request"));
  // While batch_ is set, emit and answer add to it instead of writing. It is shared because a
  // tools/call started from an element may still hold it after the reader has gone on to later
  // lines.
  batch_ = std::make_shared<Batch>(calls_.writer());
  for (const Json& element : *message) this->message(element);
  // Clears batch_ before done() is called, so the answers to the next line are not added to this
  // batch.
  std::exchange(batch_, nullptr)->done();
}

void Session::handle_overlong(std::size_t max_line) {
  calls_.writer().send(
      error_line(nullptr, INVALID_REQUEST,
                 "Invalid Request: message longer than " + std::to_string(max_line) + " bytes"));
}

void Session::message(const Json& message) {
  if (!message.is_object()) return emit(error_line(nullptr, INVALID_REQUEST, "Invalid Request"));
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  // Null when the id is missing or of the wrong type, in which case the error below carries no id
  // of the request.
  const Json* usable_id = has_id && valid_id(*id) ? &*id : nullptr;
  const auto version = message.find("jsonrpc");
  const auto method = message.find("method");
  const bool versioned = version != message.end() && *version == "2.0";
  if (versioned && method != message.end() && method->is_string()) {
    const auto params_it = message.find("params");
    // Only absent params become an empty object. An explicit null stays null and is refused by
    // request, or ignored by notification.
    const Json& params = params_it == message.end() ? core::empty_object() : *params_it;
    // Only a missing id makes a notification. With "id": null the message falls through to the
    // -32600 answer at the end.
    if (!has_id) return notification(method->get<std::string>(), params);
    if (usable_id != nullptr) return request(*usable_id, method->get<std::string>(), params);
  } else if (versioned && method == message.end() && usable_id != nullptr &&
             (message.contains("result") || message.contains("error"))) {
    return;  // an answer to a request of ours; we send none
  }
  emit(error_line(usable_id, INVALID_REQUEST, "Invalid Request"));
}

void Session::request(const Json& id, const std::string& method, const Json& params) {
  try {
    // A known method that has nothing registered ends the search like an unknown name, so both get
    // -32601.
    const auto served =
        std::find_if(std::begin(Methods::ALL), std::end(Methods::ALL),
                     [&](const Methods& m) { return m.name == method && m.served(handlers_); });
    if (served == std::end(Methods::ALL))
      return emit(error_line(&id, METHOD_NOT_FOUND, "Method not found"));
    if (!params.is_object()) throw InvalidParams("Invalid params: params must be an object");
    (this->*served->answer)(id, params);
  } catch (...) {
    // Failed parameter checks and exceptions from handlers both arrive here and become an answer,
    // so one bad request does not end the read loop.
    emit(failure_line(id, method));
  }
}

void Session::notification(const std::string& method, const Json& params) {
  if (method != "notifications/cancelled" || !params.is_object()) return;
  const Json& target = field(params, "requestId");
  // The key is built as in call_tool, so cancelling "1" leaves a call with id 1 alone. An unusable
  // requestId is dropped, since a notification gets no answer.
  if (valid_id(target)) calls_.cancel(id_key(target));
}

void Session::answer(const Json& id, std::string_view result) {
  // A batch keeps its lines until later, so it needs a string of its own and not the shared
  // buffer.
  if (batch_) return emit(answer_line(id, result));
  // Its buffer is reused, so a fixed answer costs no allocation.
  write_answer(line_, id, result);
  calls_.writer().send_view(line_);
}

void Session::emit(std::string line, const Json* call_id, AfterWrite after) {
  // call_id matters only to a batch; a line sent directly goes without it. It is set for the
  // answer of a tool call that finished at once, and null for other lines.
  if (!batch_) return calls_.writer().send(std::move(line), std::move(after));
  batch_->add(std::move(line), call_id, std::move(after));
}

void Session::initialize(const Json& id, const Json& params) {
  const std::string wanted = text_param(params, "protocolVersion");
  for (const char* key : {"capabilities", "clientInfo"}) {
    const Json& v = field(params, key);
    if (!v.is_null() && !v.is_object())
      throw InvalidParams(std::string("Invalid params: ") + key + " must be an object");
  }
  const auto it = std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), wanted);
  // An unknown version falls back to index 0, the newest. "2025-03-26" gives index 2, which
  // selects the third prepared text and, through protocol_, allows batches from then on.
  const std::size_t i =
      it == PROTOCOL_VERSIONS.end() ? 0 : static_cast<std::size_t>(it - PROTOCOL_VERSIONS.begin());
  protocol_ = PROTOCOL_VERSIONS[i];
  answer(id, handlers_.initialize[i]);
}

void Session::ping(const Json& id, const Json&) { answer(id, "{}"); }

void Session::list_tools(const Json& id, const Json&) { answer(id, *handlers_.list_tools); }

void Session::list_prompts(const Json& id, const Json&) { answer(id, *handlers_.list_prompts); }

void Session::get_prompt(const Json& id, const Json& params) {
  const std::string prompt = text_param(params, "name");
  PromptAnswer got = handlers_.get_prompt(prompt, arguments_param(params));
  // A prompt written in advance goes out as it is; only a rendered one is serialized here.
  if (const auto* raw = std::get_if<RawResult>(&got)) return answer(id, *raw->text);
  answer(id, core::json_text(to_json(std::get<GetPromptResult>(got))));
}

void Session::call_tool(const Json& id, const Json& params) {
  const std::string tool = text_param(params, "name");
  const std::optional<Json> arguments = arguments_param(params);
  std::string key = id_key(id);
  // Checked before the handler runs, so a repeated id never starts the tool a second time. The key
  // must be unique among calls in flight because cancel finds a call by it.
  if (calls_.has(key))
    return emit(error_line(&id, INVALID_REQUEST, "Invalid Request: request id already in use"));
  CallStart start = handlers_.call_tool(tool, arguments);
  // The handler answered on the reader thread, so no slot is used and the runner never learns of
  // this call.
  if (auto* now = std::get_if<CallReply>(&start)) {
    std::size_t size = 0;
    std::optional<std::string> line = calls_.writer().call_line(id, now->answer, nullptr, size);
    return emit(std::move(*line), &id, std::move(now->after));
  }
  // Passing batch_ (null outside a batch) lets the worker's answer join the batch its request came
  // in. False means that the line of waiting calls is full; the work is then dropped without
  // running, and the client gets SERVER_BUSY for this id.
  if (!calls_.start(id, std::move(key), std::get<CallWork>(std::move(start)), batch_)) {
    emit(error_line(&id, SERVER_BUSY,
                    "Server busy: " + std::to_string(calls_.max_waiting()) +
                        " tool calls are already waiting — retry once some are answered"));
  }
}

}  // namespace tessel::mcp
