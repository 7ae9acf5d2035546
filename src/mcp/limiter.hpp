// The worker runtime of the MCP layer: a capacity limiter of n slots and the
// runner that executes blocking work under it, first come first served, with
// the cancellation of the request the calling thread serves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tessel::mcp {

// Raised by run_sync (and CapacityLimiter::acquire) when the request of the
// calling thread is cancelled. It deliberately does not derive from
// std::exception: a handler's `catch (const std::exception&)` lets it pass, and
// the MCP layer then sends no answer for the request.
struct Cancelled {};

// The cancellation token of the request that the calling thread serves: on a
// tools/call handler's thread it is stopped by notifications/cancelled for that
// request. On any other thread it is a token that is never stopped.
std::stop_token current_cancellation() noexcept;

// A fixed number of slots; acquire waits for a free one. Waiters are served in
// arrival order (FIFO). Thread-safe; not copyable or movable.
class CapacityLimiter {
 public:
  // Holds one slot until destroyed (or released); movable.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() { release(); }
    // Gives the slot back at once; later calls do nothing.
    void release() noexcept;

   private:
    friend class CapacityLimiter;
    explicit Slot(CapacityLimiter* owner) : owner_(owner) {}
    CapacityLimiter* owner_;
  };

  // A limiter of `slots` slots. slots == 0 raises ValueError (callers pass
  // max(1, n)).
  explicit CapacityLimiter(std::size_t slots);
  CapacityLimiter(const CapacityLimiter&) = delete;
  CapacityLimiter& operator=(const CapacityLimiter&) = delete;

  // Blocks until a slot is free and this caller is first in line, then returns
  // it. When `stop` is requested first, the caller leaves the line and
  // Cancelled is raised; no slot is taken.
  Slot acquire(std::stop_token stop = current_cancellation());

  std::size_t slots() const noexcept { return slots_; }
  // Callers blocked in acquire right now.
  std::size_t waiting() const;
  // Slots held right now.
  std::size_t in_use() const;

 private:
  struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;
  };
  void release_one() noexcept;

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiter*> line_;
};

// Runs the blocking function `fn` under `limiter` and returns its value (or
// raises what it raised). It first waits, in arrival order, for a slot; a call
// whose request is cancelled while it waits raises Cancelled and `fn` never
// runs. `fn` runs on the calling thread: the MCP layer invokes every tools/call
// handler on a worker thread of its own, so a handler simply blocks here while
// the reader goes on. When the request was cancelled while `fn` ran, its value
// is dropped and Cancelled is raised.
template <class F>
std::invoke_result_t<F&> run_sync(CapacityLimiter& limiter, F&& fn) {
  const std::stop_token stop = current_cancellation();
  CapacityLimiter::Slot slot = limiter.acquire(stop);
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    slot.release();
    if (stop.stop_requested()) throw Cancelled{};
  } else {
    auto result = fn();
    slot.release();
    if (stop.stop_requested()) throw Cancelled{};
    return result;
  }
}

namespace detail {

// Makes `stop` the calling thread's current_cancellation() for the scope's
// lifetime (the previous token comes back afterwards).
class CancellationScope {
 public:
  explicit CancellationScope(std::stop_token stop) noexcept;
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace detail
}  // namespace tessel::mcp
