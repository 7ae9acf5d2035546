/*
 * Takes each call from the reader's thread through the limiter to a worker, and its answer on to
 * the writer or the batch. A call is ended by finish(), either from its run or from the thread
 * that took it out of the line, not from both. The mutex guards the map, the count and the closed
 * flag, and is let go before the limiter, the writer or the work is entered.
 */
#include "mcp/calls.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"

namespace tessel::mcp {

struct CallRunner::Call {
  Json id;
  std::string key;
  std::shared_ptr<Batch> batch;
  CallWork work;
  CapacityLimiter::Ticket ticket = 0;  // the reader's thread only
  std::atomic<bool> cancelled{false};
};

CallRunner::CallRunner(std::size_t slots, Writer write, const ServeOptions& options)
    : writer_(std::move(write)),
      max_waiting_(options.max_waiting),
      after_call_(options.after_call),
      limiter_(slots) {}

CallRunner::~CallRunner() { close(std::chrono::milliseconds(0)); }

bool CallRunner::has(const std::string& key) const {
  core::MutexLock lock(mutex_);
  return calls_.contains(key);
}

// The key must not be in flight already: emplace() keeps the first call under a key, so cancel()
// could not find a second one.
bool CallRunner::start(const Json& id, std::string key, CallWork work,
                       std::shared_ptr<Batch> batch) {
  if (limiter_.waiting() >= max_waiting_) return false;
  auto call = std::make_shared<Call>();
  call->id = id;
  call->key = std::move(key);
  call->batch = std::move(batch);
  call->work = std::move(work);
  {
    // Registered before submit(), since a worker may reach finish() before submit() returns, and
    // finish() takes the key and the count back.
    core::MutexLock lock(mutex_);
    if (closed_) return true;
    calls_.emplace(call->key, call);
    ++running_;
  }
  if (call->batch) call->batch->expect();
  try {
    call->ticket = limiter_.submit([this, call](CapacityLimiter::Slot& slot) { run(call, slot); });
  } catch (...) {
    {
      core::MutexLock lock(mutex_);
      calls_.erase(call->key);
      --running_;
    }
    if (call->batch) call->batch->done();
    throw;
  }
  return true;
}

void CallRunner::cancel(const std::string& key) {
  std::shared_ptr<Call> call;
  {
    core::MutexLock lock(mutex_);
    const auto it = calls_.find(key);
    if (it == calls_.end()) return;
    call = it->second;
    // Set before the limiter is asked, so a call that gets its slot in between sees the flag at
    // the top of run().
    call->cancelled = true;
  }
  // A running call is asked to stop: its engine request is cut off and its slot
  // comes back as soon as the run ends. One taken out of the line ends here.
  if (limiter_.cancel(call->ticket)) finish(call, std::nullopt, nullptr);
}

void CallRunner::run(const std::shared_ptr<Call>& call, CapacityLimiter::Slot& slot) noexcept {
  if (call->cancelled) {
    slot.release();
    return finish(call, std::nullopt, nullptr);
  }
  std::optional<std::string> line;
  AfterWrite after;
  std::size_t size = 0;
  try {
    std::variant<CallReply, CallRest> ran = call->work(slot.stop_token());
    // The slot goes back before the CallRest runs and the answer is written, so another call can
    // start meanwhile. A second release() in the handler below does nothing.
    slot.release();
    call->work = nullptr;
    CallReply reply = std::holds_alternative<CallRest>(ran) ? std::get<CallRest>(ran)()
                                                            : std::get<CallReply>(std::move(ran));
    after = std::move(reply.after);
    line =
        writer_.call_line(call->id, reply.answer, call->batch ? nullptr : &call->cancelled, size);
    if (auto* json = std::get_if<JsonResult>(&reply.answer)) core::free_json(json->value);
  } catch (...) {
    slot.release();
    // A cancelled call ends here: its stop is no failure, and it is not answered.
    if (!call->cancelled) line = failure_line(call->id, "tools/call");
  }
  call->work = nullptr;
  // The size stays 0 when the work threw. A failing hook is logged and the answer still goes out.
  if (after_call_) {
    try {
      after_call_(size);
    } catch (...) {
      core::logger().error("the hook after a tool call failed");
    }
  }
  finish(call, std::move(line), std::move(after));
}

void CallRunner::finish(const std::shared_ptr<Call>& call, std::optional<std::string> line,
                        AfterWrite after) noexcept {
  {
    core::MutexLock lock(mutex_);
    // The flag is tested and the key erased under one lock: a cancel() before this drops the
    // answer, a later one finds no call.
    if (call->cancelled) line.reset();
    calls_.erase(call->key);
  }
  try {
    if (line && call->batch) {
      call->batch->add(std::move(*line), &call->id, std::exchange(after, nullptr));
    } else if (line) {
      writer_.send(std::move(*line), std::exchange(after, nullptr));
    } else if (after) {
      after();  // no answer for it to follow
    }
  } catch (...) {
    core::logger().error("could not write an answer");
  }
  if (call->batch) call->batch->done();
  // The call counts as in flight until its answer is written.
  core::MutexLock lock(mutex_);
  --running_;
  ended_.notify_all();
}

std::size_t CallRunner::close(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Call>> stopping;
  std::size_t abandoned = 0;
  {
    core::MutexLock lock(mutex_);
    if (closed_) return 0;
    // The end time is fixed once, so calls that end do not extend the grace: with 500 ms and an
    // end at 300, 200 are left.
    const auto until = std::chrono::steady_clock::now() + grace;
    while (running_ > 0 && ended_.wait_until(mutex_, until)) {
    }
    // This can exceed the number of calls collected below, as one whose answer is being written
    // has left the map but still counts.
    abandoned = running_;
    closed_ = true;
    for (const auto& [key, call] : calls_) {
      call->cancelled = true;
      stopping.push_back(call);
    }
  }
  writer_.close();
  // Calls still waiting for a slot leave the line without running; running
  // ones are asked to stop.
  for (const auto& call : stopping) {
    if (limiter_.cancel(call->ticket)) finish(call, std::nullopt, nullptr);
  }
  return abandoned;
}

// After close() this can wait for the runs that were asked to stop, which keep counting until
// their finish().
bool CallRunner::wait_ended(std::chrono::milliseconds within) {
  core::MutexLock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + within;
  while (running_ > 0 && ended_.wait_until(mutex_, until)) {
  }
  return running_ == 0;
}

std::size_t CallRunner::running() const {
  core::MutexLock lock(mutex_);
  return running_;
}

}  // namespace tessel::mcp
