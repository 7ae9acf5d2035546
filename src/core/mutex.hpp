// A mutex whose lock rules the compiler checks: members are marked with the
// lock that guards them and functions with the locks they need, and clang's
// -Wthread-safety proves every access (other compilers ignore the marks).
//
//   core::Mutex mu_;
//   int count_ TESSEL_GUARDED_BY(mu_) = 0;
//   void bump() TESSEL_EXCLUDES(mu_) { core::MutexLock lock(mu_); ++count_; }
//
// Waiting on a condition: CondVar waits with the Mutex held, so the condition
// is tested in the caller's own code, where the marks are checked:
//
//   core::MutexLock lock(mu_);
//   while (!ready_) {
//     if (!changed_.wait(mu_, stop)) return;  // stop requested
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define TESSEL_THREAD_ATTR(x) __attribute__((x))
#else
#define TESSEL_THREAD_ATTR(x)
#endif

#define TESSEL_CAPABILITY(x) TESSEL_THREAD_ATTR(capability(x))
#define TESSEL_SCOPED_CAPABILITY TESSEL_THREAD_ATTR(scoped_lockable)
#define TESSEL_GUARDED_BY(x) TESSEL_THREAD_ATTR(guarded_by(x))
#define TESSEL_PT_GUARDED_BY(x) TESSEL_THREAD_ATTR(pt_guarded_by(x))
#define TESSEL_REQUIRES(...) TESSEL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define TESSEL_EXCLUDES(...) TESSEL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define TESSEL_ACQUIRE(...) TESSEL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define TESSEL_TRY_ACQUIRE(...) TESSEL_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define TESSEL_RELEASE(...) TESSEL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TESSEL_NO_THREAD_SAFETY_ANALYSIS TESSEL_THREAD_ATTR(no_thread_safety_analysis)

namespace tessel::core {

class TESSEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TESSEL_ACQUIRE() { mu_.lock(); }
  void unlock() TESSEL_RELEASE() { mu_.unlock(); }

  // The mutex itself, for MutexLock and CondVar; not for locking around the marks.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; can be let go of early and taken again.
class TESSEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TESSEL_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() TESSEL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TESSEL_RELEASE() { lock_.unlock(); }
  void lock() TESSEL_ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable over Mutex. Each wait lets go of the mutex, sleeps until
// a notify, a stop request of `stop` or its deadline (or wakes spuriously), and
// holds the mutex again when it returns; the caller tests its condition again.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  // False when `stop` was requested, before the wait or while it slept.
  bool wait(Mutex& mu, const std::stop_token& stop = {}) TESSEL_REQUIRES(mu) {
    cv_.wait(mu.native(), stop, Once{});
    return !stop.stop_requested();
  }
  // False when `stop` was requested or the deadline has passed.
  bool wait_until(Mutex& mu, Clock::time_point deadline, const std::stop_token& stop = {})
      TESSEL_REQUIRES(mu) {
    cv_.wait_until(mu.native(), stop, deadline, Once{});
    return !stop.stop_requested() && Clock::now() < deadline;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  // The predicate of one wait: false when first asked, true once woken, so the
  // standard library's stop-aware wait sleeps exactly once.
  struct Once {
    bool asked = false;
    bool operator()() { return std::exchange(asked, true); }
  };

  std::condition_variable_any cv_;
};

}  // namespace tessel::core
