// The refresh schedule: when the digest of standing docs is due to be rebuilt.
#include "core/json.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

std::int64_t at_least_one_call(const Json& calls) {
  const std::int64_t n = core::to_int_clamped(calls);  // 1e30 calls: only the time decides
  return n > 1 ? n : 1;
}

double at_least_one_second(const Json& minutes) {
  const double r = core::to_float(minutes) * 60.0;
  return r > 1.0 ? r : 1.0;  // NaN too gives 1.0
}

}  // namespace

RefreshState::RefreshState(const Json& calls, const Json& minutes, std::function<double()> clock)
    : calls_(at_least_one_call(calls)),
      seconds_(at_least_one_second(minutes)),
      clock_(clock ? std::move(clock) : core::monotonic_seconds) {}

bool RefreshState::tick() {
  core::MutexLock guard(lock_);
  ++count_;
  if (building_) return false;
  // Ordered so the clock is read only when neither the first build nor the count decides.
  const bool due = !due_at_ || count_ >= calls_ || clock_() >= *due_at_;
  if (due) building_ = true;
  return due;
}

void RefreshState::fired() {
  core::MutexLock guard(lock_);
  count_ = 0;
  due_at_ = clock_() + seconds_;
  building_ = false;
}

void RefreshState::failed(double retry_seconds) {
  core::MutexLock guard(lock_);
  count_ = 0;
  const double delay = retry_seconds > 1.0 ? retry_seconds : 1.0;
  // The due time itself, not a time base shifted back by the span: with a huge
  // span, now - span + delay loses the delay and makes every later tick due.
  due_at_ = clock_() + delay;
  building_ = false;
}

}  // namespace tessel::refresh
