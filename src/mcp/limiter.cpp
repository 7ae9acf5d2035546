#include "mcp/limiter.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace tessel::mcp {
namespace {

thread_local std::stop_token current_stop;

}  // namespace

std::stop_token current_cancellation() noexcept { return current_stop; }

namespace detail {

CancellationScope::CancellationScope(std::stop_token stop) noexcept
    : previous_(std::exchange(current_stop, std::move(stop))) {}

CancellationScope::~CancellationScope() { current_stop = std::move(previous_); }

}  // namespace detail

void CapacityLimiter::Slot::release() noexcept {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release_one();
}

CapacityLimiter::CapacityLimiter(std::size_t slots) : slots_(slots), free_(slots) {
  if (slots == 0) throw ValueError("a capacity limiter needs at least one slot");
}

CapacityLimiter::Slot CapacityLimiter::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) throw Cancelled{};
  if (free_ > 0 && line_.empty()) {
    --free_;
    return Slot(this);
  }
  Waiter me;
  line_.push_back(&me);
  if (me.wake.wait(lock, stop, [&] { return me.granted; })) {
    if (!stop.stop_requested()) return Slot(this);
    // Granted and cancelled at once: pass the slot on rather than run.
    lock.unlock();
    release_one();
    throw Cancelled{};
  }
  line_.erase(std::find(line_.begin(), line_.end(), &me));
  throw Cancelled{};
}

void CapacityLimiter::release_one() noexcept {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    ++free_;
    return;
  }
  // The slot passes straight to the first in line, so a newcomer cannot jump it.
  Waiter* next = line_.front();
  line_.pop_front();
  next->granted = true;
  next->wake.notify_one();
}

std::size_t CapacityLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

std::size_t CapacityLimiter::in_use() const {
  std::lock_guard lock(mutex_);
  return slots_ - free_;
}

}  // namespace tessel::mcp
