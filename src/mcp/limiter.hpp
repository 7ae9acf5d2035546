// The worker runtime of the MCP layer: a capacity limiter of n slots with its own
// worker threads. Work joins the limiter's line on the caller's thread, so the
// line keeps the order of submission; it runs on a worker thread while it holds
// a slot, and can be asked to stop through the slot's stop token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace tessel::mcp {

// Most worker threads of one limiter, however many slots it has: more slots than
// this mean this many runs at once.
inline constexpr std::size_t MAX_WORKERS = 256;

// A fixed number of slots and a line of waiting work, served first come first
// served by worker threads started on demand (at most min(2 * slots,
// MAX_WORKERS), so work that gave its slot back early can still finish while
// the next run starts). Submitting and cancelling cost the same however long
// the line is. Thread-safe; not copyable or movable. The limiter owns its
// workers: destroying it drops the work still waiting, asks running work to
// stop through its stop token and joins its workers, so its owner lets go of it
// only off its workers, once nothing submits any more.
class CapacityLimiter {
 public:
  struct Core;

  // One slot held by running work; the worker gives it back when the work
  // returns, or earlier through release().
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    // Gives the slot back at once; later calls do nothing.
    void release() noexcept;
    // Stopped when the work was cancelled after it started, or the limiter goes.
    std::stop_token stop_token() const noexcept { return stop_; }

   private:
    friend struct Core;
    Slot(Core* core, std::stop_token stop) : core_(core), stop_(std::move(stop)) {}
    Core* core_;
    std::stop_token stop_;
  };

  using Work = std::function<void(Slot& slot)>;
  // Names one submitted piece of work, for cancel().
  using Ticket = std::uint64_t;

  // A limiter of `slots` slots. slots == 0 raises ValueError (callers pass
  // max(1, n)).
  explicit CapacityLimiter(std::size_t slots);
  ~CapacityLimiter();
  CapacityLimiter(const CapacityLimiter&) = delete;
  CapacityLimiter& operator=(const CapacityLimiter&) = delete;

  // Puts `work` at the end of the line, now, on the calling thread; it runs on
  // a worker thread once a slot is free and everything before it has started.
  // Never blocks on a slot. Raises what starting a worker thread raises only
  // when the limiter has no worker at all.
  Ticket submit(Work work);
  // Takes waiting work out of the line: true when it was still waiting (it
  // will never run). Work that holds its slot already is asked to stop through
  // its slot's stop token instead (its stop callbacks run on this thread), and
  // false is returned, as for work that has ended or is unknown.
  bool cancel(Ticket ticket);

  // Work waiting in the line for a slot right now.
  std::size_t waiting() const;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace tessel::mcp
