#include "mcp/limiter.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/mutex.hpp"

namespace tessel::mcp {

struct CapacityLimiter::Core {
  // Work that holds a slot and waits for a worker.
  struct Ready {
    Ticket ticket;
    Work work;
    std::stop_source stop;
  };

  explicit Core(std::size_t n)
      : max_threads(std::clamp<std::size_t>(2 * n, 1, MAX_WORKERS)), free(n) {}

  const std::size_t max_threads;
  mutable core::Mutex mu;
  core::CondVar wake;
  std::size_t free TESSEL_GUARDED_BY(mu);
  // Waiting for a slot. Tickets only grow, so the first is the oldest.
  std::map<Ticket, Work> line TESSEL_GUARDED_BY(mu);
  std::deque<Ready> ready TESSEL_GUARDED_BY(mu);
  // The stop of every work that holds a slot, ready or running.
  std::unordered_map<Ticket, std::stop_source> holding TESSEL_GUARDED_BY(mu);
  std::vector<std::thread> threads TESSEL_GUARDED_BY(mu);
  std::size_t idle TESSEL_GUARDED_BY(mu) = 0;
  Ticket next_ticket TESSEL_GUARDED_BY(mu) = 1;
  bool stopping TESSEL_GUARDED_BY(mu) = false;

  // Moves work from the line to the workers while slots are free, starting
  // workers as needed, and returns how many works it made ready: the caller
  // wakes that many workers once it has let go of the mutex, so the woken do
  // not wait for it. A failure to start a worker leaves the work ready for the
  // workers there are; it is raised only when there are none.
  [[nodiscard]] std::size_t dispatch() TESSEL_REQUIRES(mu) {
    if (stopping) return 0;
    std::size_t made_ready = 0;
    while (free > 0 && !line.empty()) {
      const auto first = line.begin();
      std::stop_source stop;
      holding.emplace(first->first, stop);
      ready.push_back({first->first, std::move(first->second), std::move(stop)});
      line.erase(first);
      --free;
      ++made_ready;
    }
    while (ready.size() > idle && threads.size() < max_threads) {
      try {
        threads.emplace_back([this] { serve(); });
        ++idle;
      } catch (...) {
        if (threads.empty()) throw;
        break;
      }
    }
    return made_ready;
  }

  // One worker for each work made ready.
  void wake_workers(std::size_t n) {
    for (; n > 0; --n) wake.notify_one();
  }

  void release_one() noexcept TESSEL_EXCLUDES(mu) {
    std::size_t made_ready = 0;
    {
      core::MutexLock lock(mu);
      ++free;
      try {
        made_ready = dispatch();
      } catch (...) {
        // Only with no worker at all, which a running slot rules out.
      }
    }
    wake_workers(made_ready);
  }

  void serve() TESSEL_EXCLUDES(mu) {
    core::MutexLock lock(mu);
    for (;;) {
      while (!stopping && ready.empty()) wake.wait(mu);
      if (ready.empty()) {
        --idle;
        return;
      }
      Ready entry = std::move(ready.front());
      ready.pop_front();
      --idle;
      lock.unlock();
      {
        Slot slot(this, entry.stop.get_token());
        try {
          entry.work(slot);
        } catch (...) {
          // Work reports its own failures; a worker outlives any one of them.
        }
        entry.work = nullptr;
      }
      lock.lock();
      holding.erase(entry.ticket);
      ++idle;
    }
  }
};

void CapacityLimiter::Slot::release() noexcept {
  if (core_ != nullptr) std::exchange(core_, nullptr)->release_one();
}

CapacityLimiter::CapacityLimiter(std::size_t slots) {
  if (slots == 0) throw ValueError("a capacity limiter needs at least one slot");
  core_ = std::make_unique<Core>(slots);
}

CapacityLimiter::~CapacityLimiter() {
  Core& c = *core_;
  // Let go of outside the lock: dropping work may drop what it holds.
  std::map<Ticket, Work> dropped;
  std::deque<Core::Ready> unstarted;
  std::vector<std::stop_source> stops;
  std::vector<std::thread> workers;
  {
    core::MutexLock lock(c.mu);
    c.stopping = true;
    dropped.swap(c.line);
    unstarted.swap(c.ready);
    for (const auto& [ticket, stop] : c.holding) stops.push_back(stop);
    workers.swap(c.threads);
  }
  c.wake.notify_all();
  for (std::stop_source& stop : stops) stop.request_stop();
  for (std::thread& worker : workers) worker.join();
}

CapacityLimiter::Ticket CapacityLimiter::submit(Work work) {
  Core& c = *core_;
  core::MutexLock lock(c.mu);
  const Ticket ticket = c.next_ticket++;
  c.line.emplace_hint(c.line.end(), ticket, std::move(work));
  std::size_t made_ready = 0;
  try {
    made_ready = c.dispatch();
  } catch (...) {
    // No worker could start: take the work back out, whichever queue holds it.
    if (c.line.erase(ticket) == 0) {
      const auto it = std::find_if(c.ready.begin(), c.ready.end(),
                                   [&](const Core::Ready& r) { return r.ticket == ticket; });
      if (it != c.ready.end()) {
        c.ready.erase(it);
        c.holding.erase(ticket);
        ++c.free;
      }
    }
    throw;
  }
  lock.unlock();
  c.wake_workers(made_ready);
  return ticket;
}

bool CapacityLimiter::cancel(Ticket ticket) {
  Core& c = *core_;
  Work dropped;  // let go of after the lock
  std::stop_source stop;
  {
    core::MutexLock lock(c.mu);
    if (const auto waiting = c.line.find(ticket); waiting != c.line.end()) {
      dropped = std::move(waiting->second);
      c.line.erase(waiting);
      return true;
    }
    const auto held = c.holding.find(ticket);
    if (held == c.holding.end()) return false;
    stop = held->second;
  }
  stop.request_stop();  // runs the work's stop callbacks, on this thread
  return false;
}

std::size_t CapacityLimiter::waiting() const {
  core::MutexLock lock(core_->mu);
  return core_->line.size();
}

}  // namespace tessel::mcp
