// A mutex whose lock rules the compiler checks: members are marked with the
// lock that guards them and functions with the locks they need, and clang's
// -Wthread-safety proves every access (other compilers ignore the marks).
//
//   core::Mutex mu_;
//   int count_ TESSEL_GUARDED_BY(mu_) = 0;
//   void bump() TESSEL_EXCLUDES(mu_) { core::MutexLock lock(mu_); ++count_; }
//
// Waiting on a condition: MutexLock::native() is the std::unique_lock a
// std::condition_variable takes; the lock is held again when the wait returns.
#pragma once

#include <condition_variable>
#include <mutex>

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
  bool try_lock() TESSEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The mutex itself, for MutexLock; not for locking around the marks.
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

  // For std::condition_variable::wait and its timed forms.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tessel::core
