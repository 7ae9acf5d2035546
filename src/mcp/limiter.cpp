#include "mcp/limiter.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/errors.hpp"

namespace tessel::mcp {

struct CapacityLimiter::Core : std::enable_shared_from_this<Core> {
  struct Entry {
    Ticket ticket;
    Work work;
  };

  explicit Core(std::size_t n)
      : slots(n), max_threads(std::clamp<std::size_t>(2 * n, 1, MAX_WORKERS)), free(n) {}

  const std::size_t slots;
  const std::size_t max_threads;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::size_t free;
  std::deque<Entry> line;   // waiting for a slot, in submission order
  std::deque<Entry> ready;  // holding a slot, waiting for a worker
  std::size_t threads = 0;
  std::size_t idle = 0;
  Ticket next_ticket = 1;
  bool stopping = false;

  // The entry of `ticket` in q, else q.end().
  static std::deque<Entry>::iterator find(std::deque<Entry>& q, Ticket ticket) {
    return std::find_if(q.begin(), q.end(), [&](const Entry& e) { return e.ticket == ticket; });
  }

  // Moves work from the line to the workers while slots are free, starting
  // workers as needed, and returns how many works it made ready: the caller
  // wakes that many workers once it has let go of the mutex, so the woken do
  // not wait for it. A failure to start a worker leaves the work ready for the
  // workers there are; it is raised only when there are none.
  // Under mutex.
  [[nodiscard]] std::size_t dispatch() {
    std::size_t made_ready = 0;
    while (free > 0 && !line.empty()) {
      --free;
      ready.push_back(std::move(line.front()));
      line.pop_front();
      ++made_ready;
    }
    while (ready.size() > idle && threads < max_threads) {
      try {
        std::thread([self = shared_from_this()] { self->serve(); }).detach();
        ++threads;
        ++idle;
      } catch (...) {
        if (threads == 0) throw;
        break;
      }
    }
    return made_ready;
  }

  // One worker for each work made ready.
  void wake_workers(std::size_t n) {
    for (; n > 0; --n) wake.notify_one();
  }

  void release_one() noexcept {
    std::size_t made_ready = 0;
    {
      std::lock_guard lock(mutex);
      ++free;
      try {
        made_ready = dispatch();
      } catch (...) {
        // Only with no worker at all, which a running slot rules out.
      }
    }
    wake_workers(made_ready);
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !ready.empty(); });
      if (ready.empty()) {
        --threads;
        --idle;
        return;
      }
      Entry entry = std::move(ready.front());
      ready.pop_front();
      --idle;
      lock.unlock();
      {
        Slot slot(this);
        try {
          entry.work(slot);
        } catch (...) {
          // Work reports its own failures; a worker outlives any one of them.
        }
        entry.work = nullptr;
      }
      lock.lock();
      ++idle;
    }
  }
};

void CapacityLimiter::Slot::release() noexcept {
  if (core_ != nullptr) std::exchange(core_, nullptr)->release_one();
}

CapacityLimiter::CapacityLimiter(std::size_t slots) {
  if (slots == 0) throw ValueError("a capacity limiter needs at least one slot");
  core_ = std::make_shared<Core>(slots);
}

CapacityLimiter::~CapacityLimiter() {
  std::deque<Core::Entry> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    dropped.swap(core_->line);
    for (auto& e : core_->ready) dropped.push_back(std::move(e));
    core_->ready.clear();
    core_->wake.notify_all();
  }
}

CapacityLimiter::Ticket CapacityLimiter::submit(Work work) {
  std::unique_lock lock(core_->mutex);
  const Ticket ticket = core_->next_ticket++;
  core_->line.push_back({ticket, std::move(work)});
  try {
    const std::size_t made_ready = core_->dispatch();
    lock.unlock();
    core_->wake_workers(made_ready);
  } catch (...) {
    // No worker could start: take the work back out, whichever queue holds it.
    for (auto* q : {&core_->line, &core_->ready}) {
      const auto it = Core::find(*q, ticket);
      if (it == q->end()) continue;
      if (q == &core_->ready) ++core_->free;
      q->erase(it);
    }
    throw;
  }
  return ticket;
}

bool CapacityLimiter::cancel(Ticket ticket) {
  Work dropped;
  std::lock_guard lock(core_->mutex);
  auto& line = core_->line;
  const auto it = Core::find(line, ticket);
  if (it == line.end()) return false;
  dropped = std::move(it->work);
  line.erase(it);
  return true;
}

std::size_t CapacityLimiter::slots() const noexcept { return core_->slots; }

std::size_t CapacityLimiter::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->line.size();
}

std::size_t CapacityLimiter::in_use() const {
  std::lock_guard lock(core_->mutex);
  return core_->slots - core_->free;
}

std::size_t CapacityLimiter::workers() const {
  std::lock_guard lock(core_->mutex);
  return core_->threads;
}

}  // namespace tessel::mcp
