// The docs state of a connection and what rides on its ordinary results: the
// standing_docs digest and the setup note.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "doctools/doctools.hpp"

namespace tessel::doctools {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Session::State {
  State(refresh::DocsConfig config_, SessionOptions options_)
      : config(std::move(config_)),
        options(std::move(options_)),
        schedule(config.calls, config.minutes, options.clock) {}

  const refresh::DocsConfig config;
  const SessionOptions options;
  refresh::RefreshState schedule;

  std::mutex mu;
  std::condition_variable done;
  // Builds started and finished; a call waits for the one it started.
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
  std::optional<Json> late;  // a digest built after its call stopped waiting
  // Whether the docs canvas holds a visible doc; none until a complete scan or a write tells.
  std::optional<bool> any_docs;
};

Session::Session(refresh::DocsConfig config, SessionOptions options)
    : state_(std::make_shared<State>(std::move(config), std::move(options))) {}

const refresh::DocsConfig& Session::config() const { return state_->config; }

double Session::wall_time() const { return state_->options.wall_clock(); }

bool Session::wait_for_build(double seconds) {
  std::unique_lock lock(state_->mu);
  return state_->done.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return state_->finished == state_->started; });
}

void Session::saw_docs(const std::string& canvas, bool any) {
  if (canvas != state_->config.canvas) return;
  std::lock_guard lock(state_->mu);
  state_->any_docs = any;
}

namespace {

// One digest build, on its own thread: it holds the state and its client, so
// it may finish after the call (and the connection) that started it.
void build(const std::shared_ptr<Session::State>& s,
           const std::shared_ptr<engine::TesselClient>& docs, std::uint64_t id) {
  std::optional<Json> digest;
  std::optional<bool> any;
  bool ok = true;
  try {
    detail::DocsScan scan = detail::scan_docs(
        *docs, {.budget_seconds = s->options.budget_seconds, .clock = s->options.clock});
    // The registry notes tell the agent what the digest does not cover.
    const Json extra = scan.notes.empty() ? Json() : Json{{"notes", scan.notes}};
    digest = refresh::build_digest(
        scan.docs,
        {.cap_chars = s->config.digest_chars, .now = s->options.wall_clock(), .extra = extra});
    if (scan.complete()) any = !refresh::visible_docs(scan.docs).empty();
  } catch (...) {
    ok = false;
  }
  {
    std::lock_guard lock(s->mu);
    if (ok) s->late = std::move(digest);
    if (any) s->any_docs = any;
  }
  if (ok) {
    s->schedule.fired();
  } else {
    s->schedule.failed();
  }
  {
    std::lock_guard lock(s->mu);
    s->finished = id;
  }
  s->done.notify_all();
}

// Starts a build and waits for it at most the budget.
void build_within_budget(const std::shared_ptr<Session::State>& s, engine::TesselClient& client) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s->mu);
    id = ++s->started;
  }
  try {
    std::thread(build, s, client.with_canvas(s->config.canvas), id).detach();
  } catch (...) {
    s->schedule.failed();
    std::lock_guard lock(s->mu);
    s->finished = id;
    return;
  }
  std::unique_lock lock(s->mu);
  s->done.wait_for(lock, std::chrono::duration<double>(s->options.budget_seconds),
                   [&] { return s->finished >= id; });
}

}  // namespace

void annotate_result(Json& result, engine::TesselClient& client, Session& session,
                     bool setup) noexcept {
  try {
    const std::shared_ptr<Session::State>& s = session.state();
    if (!s->config.enabled || !result.is_object()) return;
    if (s->schedule.tick()) {
      // The engine built one itself: that counts as this build.
      if (result.contains("standing_docs")) {
        s->schedule.fired();
      } else {
        build_within_budget(s, client);
      }
    }
    std::lock_guard lock(s->mu);
    if (s->late && !result.contains("standing_docs")) {
      result["standing_docs"] = std::move(*s->late);
      s->late.reset();
    }
    if (setup && s->any_docs == false && !result.contains("setup")) {
      result["setup"] = refresh::SETUP_NOTE;
    }
  } catch (...) {
    // The result stays as the tool made it.
  }
}

}  // namespace tessel::doctools
