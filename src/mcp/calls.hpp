// The tools/call requests of one connection in flight, from the line to the
// answer: each waits in the line of a capacity limiter of the server's slots,
// runs on one of its worker threads, and its answer goes out through the
// connection's answer writer. The runner owns all three; serve() owns the
// runner, which outlives every run it starts: as it goes, it stops them all and
// joins their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/json.hpp"
#include "core/mutex.hpp"
#include "mcp/limiter.hpp"
#include "mcp/mcp.hpp"
#include "mcp/writer.hpp"

namespace tessel::mcp {

class CallRunner {
 public:
  // Runs calls `slots` at a time; reads options.max_waiting and after_call.
  CallRunner(std::size_t slots, Writer write, const ServeOptions& options = {});
  // Closes with no grace, then joins every worker: a run that does not heed
  // its stop holds this up until it ends.
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Where every answer of the connection goes out.
  AnswerWriter& writer() noexcept { return writer_; }

  // The rest is for the reader's thread. Calls are named by the JSON text of
  // their id, so 1 and "1" differ.

  // Whether the call of this name is in flight.
  bool has(const std::string& key) const;
  // Puts the work at the end of the line. Its answer goes to `batch` when one
  // is given, else to the writer; a large one goes out in pieces as it is
  // written. False, and nothing started, when max_waiting calls wait already.
  // After close() it starts nothing (and returns true).
  bool start(const Json& id, std::string key, CallWork work, std::shared_ptr<Batch> batch);
  // notifications/cancelled: a waiting call leaves the line and never runs; a
  // running one is asked to stop through its stop token. Neither is answered.
  void cancel(const std::string& key);
  // Waits up to `grace` for the calls in flight, then stops all writing, takes
  // the waiting ones out of the line, asks the running ones to stop and
  // returns how many were in flight (abandoned). Stop callbacks run here, on
  // this thread, with no lock of the runner held. Closing again returns 0.
  std::size_t close(std::chrono::milliseconds grace);
  // Waits up to `within` until no call is in flight: false when some still are.
  bool wait_ended(std::chrono::milliseconds within);
  // Calls not answered yet, waiting ones included.
  std::size_t running() const;
  std::size_t max_waiting() const noexcept { return max_waiting_; }

 private:
  struct Call;
  // On a worker, holding the call's slot.
  void run(const std::shared_ptr<Call>& call, CapacityLimiter::Slot& slot) noexcept;
  // The call's end: its answer (none when cancelled) goes out, then `after` runs.
  void finish(const std::shared_ptr<Call>& call, std::optional<std::string> line,
              AfterWrite after) noexcept;

  AnswerWriter writer_;
  const std::size_t max_waiting_;
  const std::function<void(std::size_t)> after_call_;

  mutable core::Mutex mutex_;
  core::CondVar ended_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_ TESSEL_GUARDED_BY(mutex_);
  std::size_t running_ TESSEL_GUARDED_BY(mutex_) = 0;
  bool closed_ TESSEL_GUARDED_BY(mutex_) = false;

  // Last, so it goes first: it joins every run, which uses the members above.
  CapacityLimiter limiter_;
};

}  // namespace tessel::mcp
