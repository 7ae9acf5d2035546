// The docs state of a connection and what rides on its ordinary results: the
// standing_docs digest, built on the state's own thread, and the setup note.
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <stop_token>
#include <thread>

#include "core/mutex.hpp"
#include "doctools/doctools.hpp"

namespace tessel::doctools {

struct DocsState::Impl {
  Impl(refresh::DocsConfig config_, DocsStateOptions options_)
      : config(std::move(config_)),
        options(std::move(options_)),
        schedule(config.calls, config.minutes, options.clock) {}

  const refresh::DocsConfig config;
  const DocsStateOptions options;
  refresh::RefreshState schedule;

  core::Mutex mu;
  core::CondVar build_changed;   // a build was asked for, or one ended
  core::CondVar writes_changed;  // a write hold was let go
  // Builds asked for and ended; a call waits for the one it asked for.
  std::uint64_t asked TESSEL_GUARDED_BY(mu) = 0;
  std::uint64_t ended TESSEL_GUARDED_BY(mu) = 0;
  std::shared_ptr<engine::TesselClient> next_client TESSEL_GUARDED_BY(mu);  // the asked build's
  std::optional<Json> late TESSEL_GUARDED_BY(mu);  // a digest built after its call stopped waiting
  // Whether the docs canvas holds a visible doc; none until a complete scan or a write tells.
  std::optional<bool> any_docs TESSEL_GUARDED_BY(mu);
  std::set<std::string> writing TESSEL_GUARDED_BY(mu);  // canvas "\n" doc, per hold
  // The build thread, started under mu at the first build. Last, so that it is
  // stopped and joined before anything it reads goes.
  std::jthread builder;
};

namespace {

using Impl = DocsState::Impl;

// The time point `s` seconds from now.
core::CondVar::Clock::time_point after(double s) {
  return core::CondVar::Clock::now() + std::chrono::duration_cast<core::CondVar::Clock::duration>(
                                           std::chrono::duration<double>(s));
}

// What one build found: the digest for the next result that can carry it (none
// when there is nothing to show) and, from a complete scan, whether a visible
// doc exists. A failed build is retried after the retry delay.
struct Built {
  bool ok = false;
  std::optional<Json> digest{};
  std::optional<bool> any{};
};

Built build(const Impl& s, engine::TesselClient& docs, const std::stop_token& stop) {
  try {
    // Once the state goes, the scan reads no further page.
    const auto clock = [&s, stop] {
      return stop.stop_requested() ? std::numeric_limits<double>::infinity() : s.options.clock();
    };
    const DocsScan scan =
        scan_docs(docs, {.budget_seconds = s.options.budget_seconds, .clock = clock});
    // The registry notes tell the agent what the digest does not cover.
    const Json extra = scan.notes.empty() ? Json() : Json{{"notes", scan.notes}};
    Built out{.ok = !scan.notes.contains("budget")};
    out.digest = refresh::build_digest(
        scan.docs,
        {.cap_chars = s.config.digest_chars, .now = s.options.wall_clock(), .extra = extra});
    // A scan the budget cut before any doc still tells the agent why.
    if (!out.digest && !out.ok) out.digest = extra;
    if (scan.complete()) out.any = !refresh::visible_docs(scan.docs).empty();
    return out;
  } catch (...) {
    return {};
  }
}

// The build thread: one build at a time, as asked, until the state goes.
void builder(Impl& s, const std::stop_token& stop) {
  const engine::StopScope scope(stop);
  core::MutexLock lock(s.mu);
  for (;;) {
    while (s.ended >= s.asked) {
      if (!s.build_changed.wait(s.mu, stop)) return;
    }
    const std::uint64_t id = s.asked;
    const std::shared_ptr<engine::TesselClient> docs = std::move(s.next_client);
    lock.unlock();
    Built built = build(s, *docs, stop);
    lock.lock();
    if (built.digest) s.late = std::move(built.digest);
    if (built.any) s.any_docs = built.any;
    if (built.ok) {
      s.schedule.fired();
    } else {
      s.schedule.failed();
    }
    s.ended = id;
    s.build_changed.notify_all();
  }
}

// Asks the build thread for a build on the docs canvas: the build's id, or none
// when it could not be asked for (the schedule then counts a failed build).
std::optional<std::uint64_t> ask_build(Impl& s, engine::TesselClient& client) {
  try {
    std::shared_ptr<engine::TesselClient> docs = client.with_canvas(s.config.canvas);
    core::MutexLock lock(s.mu);
    if (!s.builder.joinable()) {
      s.builder = std::jthread([&s](const std::stop_token& stop) { builder(s, stop); });
    }
    s.next_client = std::move(docs);
    const std::uint64_t id = ++s.asked;
    s.build_changed.notify_all();
    return id;
  } catch (...) {
    s.schedule.failed();
    return std::nullopt;
  }
}

// Waits for build `id` at most `limit` seconds, or until the calling thread is stopped.
void wait_built(Impl& s, std::uint64_t id, double limit) TESSEL_EXCLUDES(s.mu) {
  const auto deadline = after(limit);
  core::MutexLock lock(s.mu);
  while (s.ended < id && s.build_changed.wait_until(s.mu, deadline, engine::current_stop())) {
  }
}

}  // namespace

DocsState::DocsState(refresh::DocsConfig config, DocsStateOptions options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options))) {}

// Impl's last member, the build thread, is stopped and joined first.
DocsState::~DocsState() = default;

const refresh::DocsConfig& DocsState::config() const { return impl_->config; }

const DocsStateOptions& DocsState::options() const { return impl_->options; }

double DocsState::wall_time() const { return impl_->options.wall_clock(); }

void DocsState::saw_docs(const std::string& canvas, bool any) {
  if (canvas != impl_->config.canvas) return;
  core::MutexLock lock(impl_->mu);
  impl_->any_docs = any;
}

DocsState::WriteHold::WriteHold(WriteHold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}

DocsState::WriteHold::~WriteHold() {
  if (state_ == nullptr) return;
  Impl& s = *state_->impl_;
  {
    core::MutexLock lock(s.mu);
    s.writing.erase(key_);
  }
  s.writes_changed.notify_all();
}

std::optional<DocsState::WriteHold> DocsState::hold_writes(const std::string& canvas,
                                                           const std::string& doc) {
  Impl& s = *impl_;
  std::string key = canvas + "\n" + doc;
  const std::stop_token stop = engine::current_stop();
  const auto deadline = after(s.options.write_wait_seconds);
  core::MutexLock lock(s.mu);
  while (s.writing.contains(key) && s.writes_changed.wait_until(s.mu, deadline, stop)) {
  }
  if (s.writing.contains(key) || stop.stop_requested()) return std::nullopt;
  s.writing.insert(key);
  return WriteHold(this, std::move(key));
}

void annotate_result(Json& result, engine::TesselClient& client, DocsState& docs,
                     bool setup) noexcept {
  try {
    Impl& s = *docs.impl_;
    if (!s.config.enabled) return;
    if (!result.is_object()) return count_call(client, docs);
    if (s.schedule.tick()) {
      // The engine built one itself: that counts as this build.
      if (result.contains("standing_docs")) {
        s.schedule.fired();
      } else if (const auto id = ask_build(s, client)) {
        wait_built(s, *id, s.options.budget_seconds);
      }
    }
    core::MutexLock lock(s.mu);
    if (s.late && !result.contains("standing_docs")) {
      result["standing_docs"] = std::move(*s.late);
      s.late.reset();
    }
    if (setup && s.any_docs == false && !result.contains("setup")) {
      result["setup"] = refresh::SETUP_NOTE;
    }
  } catch (...) {
    // The result stays as the tool made it.
  }
}

void count_call(engine::TesselClient& client, DocsState& docs) noexcept {
  try {
    Impl& s = *docs.impl_;
    if (s.config.enabled && s.schedule.tick()) ask_build(s, client);
  } catch (...) {
    // Counting never fails the call.
  }
}

}  // namespace tessel::doctools
