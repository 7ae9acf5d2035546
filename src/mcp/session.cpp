#include "mcp/session.hpp"

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessel::mcp {
namespace {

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

// The key of a valid id in the calls in flight: its JSON text, so 1 and "1" differ.
std::string id_key(const Json& id) { return core::json_text(id); }

// Writes into `line` the answer line around a result: `write_result` appends the
// result's JSON text, and returns false when it stopped with the text unfinished.
template <class F>
requires std::invocable<F&, std::string&>
bool write_answer(std::string& line, const Json& id, F&& write_result) {
  line.assign(R"({"jsonrpc": "2.0", "id": )");
  core::append_json_text(line, id);
  line += R"(, "result": )";
  if (!write_result(line)) return false;
  line.push_back('}');
  return true;
}

void write_answer(std::string& line, const Json& id, std::string_view result) {
  write_answer(line, id, [&](std::string& out) {
    out += result;
    return true;
  });
}

std::string answer_line(const Json& id, std::string_view result) {
  std::string line;
  write_answer(line, id, result);
  return line;
}

std::string error_line(const Json* id, int code, std::string_view message) {
  Json out = {{"jsonrpc", "2.0"}};
  // Without a usable id the answer carries none at all.
  if (id != nullptr) out["id"] = *id;
  out["error"] = {{"code", code}, {"message", message}};
  return core::json_text(out);
}

// The answer to a tool call whose answer line would take `size` bytes, more
// than a host reads: an error result that says so.
CallToolAnswer too_large(std::size_t size) {
  core::logger().warn(
      "a tools/call answer of {} bytes is over the {}-byte limit: answered an "
      "error result instead",
      size, Session::MAX_ANSWER_LINE);
  const auto count = [](std::size_t n) { return core::thousands(static_cast<std::int64_t>(n)); };
  const std::string message = "The result is too large to send: its answer would take " +
                              count(size) + " bytes, more than the " +
                              count(Session::MAX_ANSWER_LINE) +
                              " this server sends in one message so that every MCP host can "
                              "read it — narrow the request (a lower limit, a narrower query, "
                              "fewer or smaller items) and call again.";
  return JsonResult{.value = {{"error", {{"type", "ResultTooLarge"}, {"message", message}}}},
                    .isError = true};
}

// After a call whose answer took this many bytes, the memory it freed goes
// back to the system: the allocator keeps it otherwise, and a few big calls
// would leave the process holding several times their size.
constexpr std::size_t RELEASE_AFTER = std::size_t{1} << 20;

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Buffers from this size on are mapped on their own and unmapped when freed.
// The allocator otherwise raises that size to the largest block freed so far,
// and the next big buffers land in the worker threads' arenas, whose free top
// malloc_trim does not give back: three rounds of four 5 MB results that are
// kept as text left 30 MB resident, under 1 MB with the size fixed.
constexpr int MAP_FROM = 1 << 20;

void map_big_buffers() {
#if defined(__GLIBC__)
  static const bool fixed = mallopt(M_MMAP_THRESHOLD, MAP_FROM) == 1;
  (void)fixed;
#endif
}

}  // namespace

struct Session::State : std::enable_shared_from_this<Session::State> {
  // The answers of one JSON-RPC batch, written as one array once the last is in.
  struct Batch {
    struct Answer {
      std::string line;
      std::optional<Json> call_id;  // of a tools/call answer
    };
    core::Mutex mutex;
    std::vector<Answer> answers TESSEL_GUARDED_BY(mutex);
    // The reader's own share, until the batch is read.
    std::size_t pending TESSEL_GUARDED_BY(mutex) = 1;
  };

  struct Call {
    Json id;
    std::string key;  // id_key(id)
    std::shared_ptr<Batch> batch;
    // The limiter, which the server owns, and the tool run, let go of as the
    // call ends.
    std::weak_ptr<CapacityLimiter> limiter;
    std::shared_ptr<QueuedCall> queued;
    CapacityLimiter::Ticket ticket = 0;
    bool cancelled = false;  // under calls_mutex
  };

  Server::Handlers handlers;
  Writer writer;
  std::size_t max_waiting = MAX_WAITING_CALLS;
  std::string protocol;          // negotiated by initialize; reader thread only
  std::shared_ptr<Batch> batch;  // the batch being read; reader thread only
  std::string reader_line;       // reader thread only

  core::Mutex write_mutex;
  std::condition_variable writer_free;
  bool writing TESSEL_GUARDED_BY(write_mutex) = false;             // a thread is writing
  std::deque<std::string> pending TESSEL_GUARDED_BY(write_mutex);  // lines it writes next
  std::atomic<bool> closed{false};
  std::atomic<bool> broken{false};
  std::atomic<bool> stopped{false};  // no more lines are read

  mutable core::Mutex calls_mutex;
  std::condition_variable calls_done;
  // Cancellable: not ended yet, by id_key.
  std::unordered_map<std::string, std::shared_ptr<Call>> calls TESSEL_GUARDED_BY(calls_mutex);
  // Of those, not started.
  std::size_t waiting TESSEL_GUARDED_BY(calls_mutex) = 0;
  // Calls whose answer is not written yet.
  std::size_t running TESSEL_GUARDED_BY(calls_mutex) = 0;

  void send(std::string line) noexcept;
  // Writes the line now, or queues it (moving *owned when given) while another
  // thread writes.
  void write_or_queue(std::string_view line, std::string* owned) noexcept;
  // Holding the writer (`writing`, with write_mutex held, which it lets go of
  // around each write): writes `line` unless it is empty, then the lines queued
  // meanwhile, then lets the writer go.
  void write_held(std::string_view line) noexcept TESSEL_REQUIRES(write_mutex);
  // Calls the writer; false when it failed.
  bool write(std::string_view piece, bool line_ends) noexcept;
  // Waits for the writer and holds it: false when the call was cancelled or
  // the session closed or broke first.
  bool take_writer(const Call& call);
  // The answer line of a tool result, or none when it went out in pieces as it
  // was written (or was dropped on the way). Only with `streamed`, the call
  // whose answer it is, does a line longer than ANSWER_PIECE go out in pieces.
  // A line over MAX_ANSWER_LINE becomes the too_large answer; `size` is set to
  // the result's line size either way.
  std::optional<std::string> call_answer(const Json& id, const CallToolAnswer& answer,
                                         const Call* streamed, std::size_t& size);
  // Answers a request on the reader thread with that result text.
  void answer(const Json& id, std::string_view result);
  // Sends the line, or keeps it for the batch being read; `call_id` is set for
  // a tools/call answer.
  void emit(std::string line, const Json* call_id = nullptr);
  // One answer (or none) of a batch call; the last one sends the whole batch,
  // within MAX_ANSWER_LINE: while it would not fit, the largest tools/call
  // answer in it becomes the too_large answer, which gives the batch's size.
  void settle(const std::shared_ptr<Batch>& b, std::optional<Batch::Answer> answer) noexcept;
  // The answer line of a request that ended with the current exception.
  std::string failure(const Json& id, std::string_view method) noexcept;

  void message(const Json& message);
  void request(const Json& id, const std::string& method, const Json& params);
  void notification(const std::string& method, const Json& params);
  void start_call(const Json& id, const Json& params);
  void run_call(const std::shared_ptr<Call>& call, CapacityLimiter::Slot& slot) noexcept;
  void finish_call(const std::shared_ptr<Call>& call, std::optional<std::string> line) noexcept;
  bool is_cancelled(const Call& call) TESSEL_EXCLUDES(calls_mutex);

  const std::string& initialize(const Json& params);
  std::string get_prompt(const Json& params);
};

void Session::State::send(std::string line) noexcept { write_or_queue(line, &line); }

void Session::State::write_or_queue(std::string_view line, std::string* owned) noexcept {
  core::MutexLock lock(write_mutex);
  if (closed || broken) return;
  // One thread writes at a time, and it also writes what others sent meanwhile:
  // nobody but a streamed answer waits for a write stuck on a peer that stopped
  // reading, so the reader still sees the end of input, and close never waits
  // for a writer.
  if (writing) {
    try {
      pending.push_back(owned ? std::move(*owned) : std::string(line));
    } catch (...) {
      core::logger().error("could not write an answer");
    }
    return;
  }
  writing = true;
  write_held(line);
}

void Session::State::write_held(std::string_view line) noexcept {
  std::string next;
  while (!closed && !broken) {
    if (line.empty()) {
      if (pending.empty()) break;
      next = std::move(pending.front());
      pending.pop_front();
      line = next;
    }
    write_mutex.unlock();
    const bool ok = write(line, true);
    write_mutex.lock();
    if (!ok) broken = true;
    line = {};
  }
  pending.clear();
  writing = false;
  writer_free.notify_all();
}

bool Session::State::write(std::string_view piece, bool line_ends) noexcept {
  try {
    return writer(piece, line_ends);
  } catch (...) {
    return false;
  }
}

bool Session::State::is_cancelled(const Call& call) {
  core::MutexLock lock(calls_mutex);
  return call.cancelled;
}

bool Session::State::take_writer(const Call& call) {
  if (is_cancelled(call)) return false;
  core::MutexLock lock(write_mutex);
  writer_free.wait(lock.native(),
                   [&]() TESSEL_REQUIRES(write_mutex) { return !writing || closed || broken; });
  if (closed || broken) return false;
  writing = true;
  return true;
}

std::optional<std::string> Session::State::call_answer(const Json& id, const CallToolAnswer& answer,
                                                       const Call* streamed, std::size_t& size) {
  std::string line;
  std::size_t head = 0;  // the bytes of the line before the result
  bool over = false;
  bool holding = false;  // this thread holds the writer, the line begun
  // Called once the line holds a piece: the whole line's size decides, before
  // any of it goes out, whether it goes out at all.
  const auto spill = [&](std::string& piece) {
    if (size == 0) {
      size = head + result_text_size(answer) + 2;  // the closing brace and the line feed
      if (size > Session::MAX_ANSWER_LINE) return !(over = true);
    }
    if (streamed == nullptr) return true;  // the line is kept whole
    if (!holding && !(holding = take_writer(*streamed))) return false;
    if (!write(piece, false)) return false;
    piece.clear();
    return true;
  };
  // Ends the streamed line with `tail` unless a write failed, and lets the writer go.
  const auto finish = [&](std::string_view tail, bool ok) {
    ok = ok && write(tail, true);
    core::MutexLock lock(write_mutex);
    if (!ok) broken = true;
    write_held({});
  };
  bool whole = false;
  try {
    whole = write_answer(line, id, [&](std::string& out) {
      head = out.size();
      return append_result_text(out, answer, Session::ANSWER_PIECE, spill);
    });
  } catch (...) {
    // The line begun is ended, so the lines after it still read.
    if (holding) finish({}, true);
    throw;
  }
  if (holding) {
    // Unfinished only when a piece could not be written.
    finish(whole ? std::string_view(line) : std::string_view(), whole);
    return std::nullopt;
  }
  if (whole && size == 0) size = line.size() + 1;
  if (over || size > Session::MAX_ANSWER_LINE) {
    std::size_t small = 0;
    return call_answer(id, too_large(size), nullptr, small);
  }
  if (!whole) return std::nullopt;  // cancelled, or the session closed first
  return line;
}

void Session::State::answer(const Json& id, std::string_view result) {
  if (batch) return emit(answer_line(id, result));
  // Answered on the reader: its buffer is reused, so a fixed answer costs no allocation.
  write_answer(reader_line, id, result);
  write_or_queue(reader_line, nullptr);
}

void Session::State::emit(std::string line, const Json* call_id) {
  if (!batch) return send(std::move(line));
  core::MutexLock lock(batch->mutex);
  batch->answers.push_back(
      {std::move(line), call_id ? std::optional<Json>(*call_id) : std::nullopt});
}

void Session::State::settle(const std::shared_ptr<Batch>& b,
                            std::optional<Batch::Answer> answer) noexcept {
  std::string all;
  try {
    core::MutexLock lock(b->mutex);
    if (answer) b->answers.push_back(std::move(*answer));
    if (--b->pending > 0 || b->answers.empty()) return;
    // "[" and "]", ", " between answers, and the line feed.
    std::size_t size = 2 * b->answers.size() + 1;
    for (const Batch::Answer& a : b->answers) size += a.line.size();
    std::vector<Batch::Answer*> by_size;
    for (Batch::Answer& a : b->answers) {
      if (a.call_id) by_size.push_back(&a);
    }
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](const Batch::Answer* x, const Batch::Answer* y) {
                       return x->line.size() > y->line.size();
                     });
    for (Batch::Answer* a : by_size) {
      if (size <= Session::MAX_ANSWER_LINE) break;
      std::size_t small = 0;
      std::string smaller = *call_answer(*a->call_id, too_large(size), nullptr, small);
      if (smaller.size() >= a->line.size()) break;
      size = size - a->line.size() + smaller.size();
      a->line = std::move(smaller);
    }
    all.reserve(size);
    all += '[';
    for (std::size_t i = 0; i < b->answers.size(); ++i) {
      if (i > 0) all += ", ";
      all += b->answers[i].line;
    }
    all += "]";
  } catch (...) {
    core::logger().error("could not write an answer");
    return;
  }
  send(std::move(all));
}

std::string Session::State::failure(const Json& id, std::string_view method) noexcept {
  try {
    throw;
  } catch (const InvalidParams& e) {
    return error_line(&id, INVALID_PARAMS, e.what());
  } catch (const std::exception& e) {
    core::logger().warn("request {} failed: {}", method, core::error_type_name(e));
  } catch (...) {
    core::logger().warn("request {} failed: {}", method, "unknown exception");
  }
  return error_line(&id, INTERNAL_ERROR, "Internal error");
}

const std::string& Session::State::initialize(const Json& params) {
  const std::string wanted = text_param(params, "protocolVersion");
  for (const char* key : {"capabilities", "clientInfo"}) {
    const Json& v = field(params, key);
    if (!v.is_null() && !v.is_object())
      throw InvalidParams(std::string("Invalid params: ") + key + " must be an object");
  }
  const auto it = std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), wanted);
  const std::size_t i =
      it == PROTOCOL_VERSIONS.end() ? 0 : static_cast<std::size_t>(it - PROTOCOL_VERSIONS.begin());
  protocol = PROTOCOL_VERSIONS[i];
  return handlers.initialize[i];
}

std::string Session::State::get_prompt(const Json& params) {
  const std::string prompt = text_param(params, "name");
  PromptAnswer got = handlers.get_prompt(prompt, arguments_param(params));
  if (const auto* raw = std::get_if<RawResult>(&got)) return *raw->text;
  return core::json_text(to_json(std::get<GetPromptResult>(got)));
}

namespace {

// A request method: whether a connection serves it, and how it is answered
// (params already checked to be an object).
struct Method {
  std::string_view name;
  bool (*served)(const Server::Handlers& h);
  void (*answer)(Session::State& s, const Json& id, const Json& params);
};

bool always(const Server::Handlers&) { return true; }

// Every method served; a request for any other is answered -32601 by request().
const Method METHODS[] = {
    {"initialize", always,
     [](Session::State& s, const Json& id, const Json& params) {
       s.answer(id, s.initialize(params));
     }},
    {"ping", always, [](Session::State& s, const Json& id, const Json&) { s.answer(id, "{}"); }},
    {"tools/list", [](const Server::Handlers& h) { return h.list_tools.has_value(); },
     [](Session::State& s, const Json& id, const Json&) { s.answer(id, *s.handlers.list_tools); }},
    {"prompts/list", [](const Server::Handlers& h) { return h.list_prompts.has_value(); },
     [](Session::State& s, const Json& id, const Json&) {
       s.answer(id, *s.handlers.list_prompts);
     }},
    {"prompts/get", [](const Server::Handlers& h) { return static_cast<bool>(h.get_prompt); },
     [](Session::State& s, const Json& id, const Json& params) {
       s.answer(id, s.get_prompt(params));
     }},
    {"tools/call", [](const Server::Handlers& h) { return static_cast<bool>(h.call_tool); },
     [](Session::State& s, const Json& id, const Json& params) { s.start_call(id, params); }},
};

}  // namespace

void Session::State::request(const Json& id, const std::string& method, const Json& params) {
  try {
    const auto served = std::find_if(std::begin(METHODS), std::end(METHODS), [&](const Method& m) {
      return m.name == method && m.served(handlers);
    });
    if (served == std::end(METHODS))
      return emit(error_line(&id, METHOD_NOT_FOUND, "Method not found"));
    if (!params.is_object()) throw InvalidParams("Invalid params: params must be an object");
    served->answer(*this, id, params);
  } catch (...) {
    emit(failure(id, method));
  }
}

void Session::State::notification(const std::string& method, const Json& params) {
  if (method != "notifications/cancelled" || !params.is_object()) return;
  const Json& target = field(params, "requestId");
  if (!valid_id(target)) return;
  std::shared_ptr<Call> dropped;
  std::shared_ptr<CapacityLimiter> limiter;  // let go of after the lock
  {
    core::MutexLock lock(calls_mutex);
    const auto it = calls.find(id_key(target));
    if (it == calls.end()) return;
    Call& call = *it->second;
    call.cancelled = true;
    // A running call is asked to stop: its engine request is cut off and its
    // slot comes back as soon as the run ends; nothing is answered.
    limiter = call.limiter.lock();
    if (!limiter || !limiter->cancel(call.ticket)) return;
    // Taken out of the line: it never runs, so it ends here.
    --waiting;
    dropped = it->second;
  }
  finish_call(dropped, std::nullopt);
}

void Session::State::start_call(const Json& id, const Json& params) {
  const std::string tool = text_param(params, "name");
  const std::optional<Json> arguments = arguments_param(params);
  std::string key = id_key(id);
  {
    core::MutexLock lock(calls_mutex);
    if (calls.contains(key))
      return emit(error_line(&id, INVALID_REQUEST, "Invalid Request: request id already in use"));
  }
  CallStart start = handlers.call_tool(tool, arguments);
  if (auto* now = std::get_if<CallToolAnswer>(&start)) {
    std::size_t size = 0;
    return emit(*call_answer(id, *now, nullptr, size), &id);
  }
  auto queued = std::make_shared<QueuedCall>(std::get<QueuedCall>(std::move(start)));
  auto call = std::make_shared<Call>(Call{.id = id,
                                          .key = std::move(key),
                                          .batch = batch,
                                          .limiter = queued->limiter,
                                          .queued = queued});
  core::MutexLock lock(calls_mutex);
  if (waiting >= max_waiting) {
    lock.unlock();
    return emit(error_line(&id, SERVER_BUSY,
                           "Server busy: " + std::to_string(max_waiting) +
                               " tool calls are already waiting — retry once some are answered"));
  }
  calls.emplace(call->key, call);
  ++waiting;
  ++running;
  if (batch) {
    core::MutexLock hold(batch->mutex);
    ++batch->pending;
  }
  // Submitted without the lock, which the call's worker takes at once. The
  // ticket is read only on this thread (cancel, close).
  lock.unlock();
  try {
    // The work holds the state, so a call abandoned at close can still end safely.
    const std::shared_ptr<CapacityLimiter> limiter = queued->limiter.lock();
    if (!limiter) throw RuntimeError("the server's capacity limiter is gone");
    call->ticket = limiter->submit([self = shared_from_this(), call](CapacityLimiter::Slot& slot) {
      self->run_call(call, slot);
    });
  } catch (...) {
    lock.lock();
    calls.erase(call->key);
    --waiting;
    --running;
    if (batch) {
      core::MutexLock hold(batch->mutex);
      --batch->pending;
    }
    throw;
  }
}

void Session::State::run_call(const std::shared_ptr<Call>& call,
                              CapacityLimiter::Slot& slot) noexcept {
  bool cancelled = false;
  {
    core::MutexLock lock(calls_mutex);
    --waiting;
    cancelled = call->cancelled;
  }
  if (cancelled) {
    slot.release();
    return finish_call(call, std::nullopt);
  }
  std::optional<std::string> line;
  std::size_t size = 0;
  try {
    CallToolAnswer answer = call->queued->run(slot);
    slot.release();
    line = call_answer(call->id, answer, call->batch ? nullptr : call.get(), size);
    if (auto* json = std::get_if<JsonResult>(&answer)) core::free_json(json->value);
  } catch (...) {
    slot.release();
    // A cancelled call ends here: its stop is no failure, and it is not answered.
    if (!is_cancelled(*call)) line = failure(call->id, "tools/call");
  }
  // The result is freed by now.
  if (size >= RELEASE_AFTER) release_free_memory();
  finish_call(call, std::move(line));
}

void Session::State::finish_call(const std::shared_ptr<Call>& call,
                                 std::optional<std::string> line) noexcept {
  std::shared_ptr<QueuedCall> queued;
  {
    core::MutexLock lock(calls_mutex);
    if (call->cancelled) line.reset();
    calls.erase(call->key);
    queued = std::move(call->queued);
  }
  queued.reset();
  if (call->batch) {
    settle(call->batch,
           line ? std::optional<Batch::Answer>({std::move(*line), call->id}) : std::nullopt);
  } else if (line) {
    send(std::move(*line));
  }
  // The call counts as in flight until its answer is written.
  core::MutexLock lock(calls_mutex);
  --running;
  calls_done.notify_all();
}

void Session::State::message(const Json& message) {
  if (!message.is_object()) return emit(error_line(nullptr, INVALID_REQUEST, "Invalid Request"));
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  const Json* usable_id = has_id && valid_id(*id) ? &*id : nullptr;
  const auto version = message.find("jsonrpc");
  const auto method = message.find("method");
  const bool versioned = version != message.end() && *version == "2.0";
  if (versioned && method != message.end() && method->is_string()) {
    const auto params_it = message.find("params");
    const Json& params = params_it == message.end() ? core::empty_object() : *params_it;
    if (!has_id) return notification(method->get<std::string>(), params);
    if (usable_id != nullptr) return request(*usable_id, method->get<std::string>(), params);
  } else if (versioned && method == message.end() && usable_id != nullptr &&
             (message.contains("result") || message.contains("error"))) {
    return;  // an answer to a request of ours; we send none
  }
  emit(error_line(usable_id, INVALID_REQUEST, "Invalid Request"));
}

Session::Session(const Server& server, Writer writer, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
  map_big_buffers();
  state_->handlers = server.handlers();
  state_->writer = std::move(writer);
  state_->max_waiting = max_waiting;
}

Session::~Session() { close(std::chrono::milliseconds(0)); }

void Session::handle_line(std::string_view line) {
  State& s = *state_;
  if (s.stopped || line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  const std::optional<Json> message = core::try_parse_json(line);
  if (!message) return s.send(error_line(nullptr, PARSE_ERROR, "Parse error"));
  if (!message->is_array()) return s.message(*message);
  // Batches exist in one protocol version only; elsewhere an array is no message.
  if (s.protocol != BATCH_VERSION || message->empty())
    return s.send(error_line(nullptr, INVALID_REQUEST, "Invalid Request"));
  s.batch = std::make_shared<State::Batch>();
  for (const Json& element : *message) s.message(element);
  s.settle(std::exchange(s.batch, nullptr), std::nullopt);
}

void Session::handle_overlong(std::size_t max_line) {
  if (state_->stopped) return;
  state_->send(
      error_line(nullptr, INVALID_REQUEST,
                 "Invalid Request: message longer than " + std::to_string(max_line) + " bytes"));
}

std::size_t Session::close(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.stopped.exchange(true)) return 0;
  std::vector<std::shared_ptr<State::Call>> dropped;
  std::vector<std::shared_ptr<CapacityLimiter>> limiters;  // let go of after the lock
  std::size_t abandoned = 0;
  {
    core::MutexLock lock(s.calls_mutex);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (s.running > 0 &&
           s.calls_done.wait_until(lock.native(), until) == std::cv_status::no_timeout) {
    }
    abandoned = s.running;
    // Calls still waiting for a slot leave the line without running; running
    // ones are asked to stop.
    for (const auto& [key, call] : s.calls) {
      call->cancelled = true;
      std::shared_ptr<CapacityLimiter> limiter = call->limiter.lock();
      if (!limiter) continue;
      const bool taken_out = limiter->cancel(call->ticket);
      limiters.push_back(std::move(limiter));
      if (taken_out) {
        --s.waiting;
        dropped.push_back(call);
      }
    }
  }
  {
    core::MutexLock lock(s.write_mutex);
    s.closed = true;
  }
  s.writer_free.notify_all();
  for (const auto& call : dropped) s.finish_call(call, std::nullopt);
  // No line is read any more: let go of the server's handlers. The server goes
  // when its owner lets go of it, and its limiter then ends the runs still going.
  s.handlers = {};
  return abandoned;
}

bool Session::broken() const { return state_->broken; }

std::size_t Session::running() const {
  core::MutexLock lock(state_->calls_mutex);
  return state_->running;
}

}  // namespace tessel::mcp
