// The worker runtime and concurrent tools/call: parallel runs, a one-slot
// limiter, arrival order, cancellation and the end of a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "mcp_harness.hpp"

namespace tessel::mcp {
namespace {

using testing::call;
using testing::Event;
using testing::eventually;
using testing::exit_mark;
using testing::notification;
using testing::Recorder;
using testing::request;
using testing::Served;
using testing::text_result_line;

// With no slot, submitted work would wait in line forever, so the constructor throws instead.
TEST(CapacityLimiter, RefusesZeroSlots) {
  try {
    CapacityLimiter limiter(0);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "a capacity limiter needs at least one slot");
  }
}

// A limiter whose first work holds its one slot until `release` is set.
struct HeldLimiter {
  // Declared first and so destroyed last, after the members its work uses. A test therefore has to
  // see `done` reach the expected count before it ends.
  CapacityLimiter limiter{1};
  Event started, release;
  std::mutex m;
  std::vector<int> order;
  // Counts the first, holding work as well as the recorded ones, so four records make it 5.
  std::atomic<int> done{0};

  HeldLimiter() {
    limiter.submit([this](CapacityLimiter::Slot&) {
      started.set();
      release.wait();
      ++done;
    });
  }
  CapacityLimiter::Ticket record(int i) {
    return limiter.submit([this, i](CapacityLimiter::Slot&) {
      {
        // The lock is released before `done` goes up. The tests read `order` without locking once
        // they have seen the count, and the atomic makes the earlier writes visible to them.
        std::lock_guard lock(m);
        order.push_back(i);
      }
      ++done;  // last: the test may end right after
    });
  }
};

TEST(CapacityLimiter, RunsWorkInTheOrderItWasSubmitted) {
  HeldLimiter h;
  // Until the first work has started it may still stand in the line itself, and waiting() could
  // then give 5 instead of 4.
  ASSERT_TRUE(h.started.wait());
  for (int i = 0; i < 4; ++i) h.record(i);
  EXPECT_EQ(h.limiter.waiting(), 4u);
  h.release.set();
  ASSERT_TRUE(eventually([&] { return h.done == 5; }));
  EXPECT_EQ(h.order, (std::vector<int>{0, 1, 2, 3}));
}

// cancel() returns true only if it took the work out of the line. A ticket cancelled before, or
// whose work has run, gives false.
TEST(CapacityLimiter, CancelTakesWaitingWorkOutOfTheLine) {
  HeldLimiter h;
  ASSERT_TRUE(h.started.wait());
  const auto first = h.record(1);
  const auto second = h.record(2);
  EXPECT_TRUE(h.limiter.cancel(first));
  EXPECT_FALSE(h.limiter.cancel(first));
  EXPECT_EQ(h.limiter.waiting(), 1u);
  h.release.set();
  // Two, not three: the holding work and the second record. The cancelled one adds nothing.
  ASSERT_TRUE(eventually([&] { return h.done == 2; }));
  EXPECT_FALSE(h.limiter.cancel(second));  // it has run
  EXPECT_EQ(h.order, std::vector<int>{2});
}

TEST(CapacityLimiter, CancelAsksRunningWorkToStop) {
  CapacityLimiter limiter(1);
  Event started, stopped;
  const auto ticket = limiter.submit([&](CapacityLimiter::Slot& slot) {
    // A stop_callback also runs if the stop was requested before it was built, so a cancel cannot
    // slip through between the start of the work and this line.
    std::stop_callback on_stop(slot.stop_token(), [&] { stopped.set(); });
    started.set();
    stopped.wait();
  });
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(limiter.cancel(ticket));  // it runs: asked to stop, not taken out
  EXPECT_TRUE(stopped.wait());
  // With one slot this work can run only after the cancelled one has ended, which also makes the
  // last cancel below certain to meet a finished ticket.
  Event next;
  limiter.submit([&](CapacityLimiter::Slot&) { next.set(); });
  EXPECT_TRUE(next.wait());              // its slot came back
  EXPECT_FALSE(limiter.cancel(ticket));  // ended: unknown
}

TEST(CapacityLimiter, GoingStopsRunningWorkDropsWaitingWorkAndJoinsItsWorkers) {
  Event started;
  std::atomic<bool> saw_stop{false}, waiting_ran{false}, worker_ended{false};
  // Held by pointer so that the test can destroy the limiter at a chosen moment and look at the
  // flags afterwards.
  auto limiter = std::make_unique<CapacityLimiter>(1);
  limiter->submit([&](CapacityLimiter::Slot& slot) {
    // The work itself does not set worker_ended; it hands over the address of the flag. That way
    // the check at the end is about the worker thread and not just about the work it ran.
    exit_mark.ended = &worker_ended;
    Event stopped;
    std::stop_callback on_stop(slot.stop_token(), [&] { stopped.set(); });
    started.set();
    // wait() returns false when its time is up, so saw_stop stays false if no stop arrived.
    saw_stop = stopped.wait();
  });
  limiter->submit([&](CapacityLimiter::Slot&) { waiting_ran = true; });
  ASSERT_TRUE(started.wait());
  limiter.reset();  // returns once the running work and its worker have ended
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(waiting_ran);
  EXPECT_TRUE(worker_ended);
}

// The number of threads of this process.
std::size_t thread_count() {
  // On Linux /proc/self/task has one entry for each thread of the process, including the caller.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(CapacityLimiter, WorkThatGivesItsSlotBackLetsTheNextRun) {
  CapacityLimiter limiter(1);
  Event next_ran, finish;
  std::atomic<bool> ended{false};
  limiter.submit([&](CapacityLimiter::Slot& slot) {
    // From here on the work no longer counts against the limit, though it still occupies its
    // thread. The next work therefore needs a second worker, and the limiter may have more threads
    // than slots.
    slot.release();
    finish.wait();  // still on its worker, without the slot
    ended = true;
  });
  limiter.submit([&](CapacityLimiter::Slot&) { next_ran.set(); });
  EXPECT_TRUE(next_ran.wait());
  finish.set();
  // The events and the flag are declared after the limiter and go before it, so the test has to
  // wait until the first work is done with them.
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
}

// A server whose tool "slow" announces its start and waits to be released;
// every run goes through one limiter of `slots` slots.
class ConcurrencyTest : public ::testing::Test {
 protected:
  struct Run {
    // The tool sets `started`; `release` is set by the test or by a stop. `ran` tells whether the
    // tool got a slot at all.
    Event started, release;
    std::atomic<bool> ran{false}, stopped{false};
  };

  void make(std::size_t slots, std::size_t max_waiting = MAX_WAITING_CALLS) {
    server_.list_tools({{.name = "slow"}});
    server_.call_tool(
        [this](const std::string&, const std::optional<Json>& args) -> CallStart {
          // The id is read from the tool's arguments, not from the request. start() gives both the
          // same number, so run(2) belongs to request 2. Both lambdas share ownership of the Run,
          // which thus outlasts the call.
          auto r = run(args->at("id").get<int>());
          return [this, r](std::stop_token stop) -> CallReply {
            // A stop ends the run as an engine request would end.
            std::stop_callback on_stop(stop, [this, r] {
              // Runs before the run is let go, so whatever a test checks here happens while the
              // call still counts as running.
              if (on_stop_) on_stop_();
              // Set before `release`, so that the flag is up by the time the run wakes and its
              // slot goes to another call.
              r->stopped = true;
              r->release.set();
            });
            r->ran = true;
            const int now = ++active_;
            int seen = peak_;
            // Raises peak_ to `now` without a lock. A failed exchange loads the present peak into
            // `seen`, and the loop ends once that is at least `now`, so a higher value set by
            // another run is not overwritten.
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            r->started.set();
            r->release.wait();
            --active_;
            return std::vector<TextContent>{{.text = "done"}};
          };
        },
        slots);
    // Made after the tools are registered, and it holds the session and the call runner. A test
    // must call make() before it sends anything, since served_ is null until then.
    served_ = std::make_unique<Served>(server_, recorder_.writer(),
                                       ServeOptions{.max_waiting = max_waiting});
  }
  std::shared_ptr<Run> run(int id) {
    // Whoever asks first makes the Run, be it the test or the tool. A test may therefore set
    // `release` before the tool has come to wait for it.
    std::lock_guard lock(m_);
    auto& r = runs_[id];
    if (!r) r = std::make_shared<Run>();
    return r;
  }
  // One slot: call 1 runs, call 2 waits for it.
  void one_running_one_waiting() {
    // A failed ASSERT in here leaves this helper only, and the test that called it goes on.
    make(1);
    start(1);
    // Call 1 must hold the slot before call 2 is sent; otherwise the tests could not rely on which
    // of them waits.
    ASSERT_TRUE(run(1)->started.wait());
    start(2);
    // running() counts calls that wait for a slot as well as those that hold one, hence 2 with a
    // single slot.
    ASSERT_EQ(calls().running(), 2u);
  }
  void send(const std::string& line) { served_->session.handle_line(line); }
  void start(int id) { send(call(id, "slow", {{"id", id}})); }
  CallRunner& calls() { return served_->calls; }

  Server server_{"t"};
  Recorder recorder_;
  std::mutex m_;
  std::map<int, std::shared_ptr<Run>> runs_;
  // The runs active now and the highest number seen at once; peak_ shows whether the slot limit
  // was kept.
  std::atomic<int> active_{0}, peak_{0};
  std::function<void()> on_stop_;  // runs first in every run's stop callback
  // Last, so it goes first: it joins the runs, which use the members above.
  std::unique_ptr<Served> served_;
};

// Both slots are taken when the list and the ping arrive, and their answers are compared without
// waiting: they are written before handle_line returns.
TEST_F(ConcurrencyTest, SlowCallsRunInParallelWhileListsAreAnswered) {
  make(2);
  start(1);
  start(2);
  ASSERT_TRUE(run(1)->started.wait());
  ASSERT_TRUE(run(2)->started.wait());
  send(request(3, "tools/list"));
  send(request(4, "ping"));
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{
                R"({"jsonrpc": "2.0", "id": 3, "result": {"tools": [{"name": "slow", )"
                R"("inputSchema": {"type": "object"}}]}})",
                R"({"jsonrpc": "2.0", "id": 4, "result": {}})"}));
  // Released in reverse order, so the answers show that they go out as calls finish and not as
  // they came in.
  run(2)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(3));
  run(1)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(4));
  const auto lines = recorder_.lines();
  EXPECT_EQ(lines[2], text_result_line(2, "done"));
  EXPECT_EQ(lines[3], text_result_line(1, "done"));
  EXPECT_EQ(peak_, 2);
}

TEST_F(ConcurrencyTest, OneSlotSerialisesRuns) {
  one_running_one_waiting();
  // Meaningful only while call 1 still holds the slot, so it comes before the release.
  EXPECT_FALSE(run(2)->ran);
  run(1)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(1));
  ASSERT_TRUE(run(2)->started.wait());
  run(2)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(2));
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{text_result_line(1, "done"), text_result_line(2, "done")}));
  EXPECT_EQ(peak_, 1);
}

TEST_F(ConcurrencyTest, CancelledWaitingCallNeverRunsAndIsNotAnswered) {
  one_running_one_waiting();
  send(notification("notifications/cancelled", {{"requestId", 2}, {"reason", "user"}}));
  ASSERT_TRUE(eventually([&] { return calls().running() == 1; }));
  run(1)->release.set();
  // close() returns the number of calls it had to abandon. Zero means everything has ended, so the
  // lines compared below are final.
  EXPECT_EQ(calls().close(testing::DEADLINE), 0u);
  EXPECT_FALSE(run(2)->ran);
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{text_result_line(1, "done")});
}

TEST_F(ConcurrencyTest, CancelledRunningCallIsNotAnswered) {
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  send(notification("notifications/cancelled", {{"requestId", "1"}}));  // another id
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  run(1)->release.set();
  // The count falls to zero without a line being written. The ping sent afterwards is then the
  // only line, which shows that the cancelled call stayed silent.
  ASSERT_TRUE(eventually([&] { return calls().running() == 0; }));
  // The finished id is unknown now; cancelling it again is harmless.
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  send(request(2, "ping"));
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{R"({"jsonrpc": "2.0", "id": 2, "result": {}})"});
}

TEST_F(ConcurrencyTest, CancellingARunningCallStopsItAndItsSlotGoesToTheNext) {
  one_running_one_waiting();
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  ASSERT_TRUE(run(2)->started.wait());  // nobody released 1: its stop did
  EXPECT_TRUE(run(1)->stopped);
  run(2)->release.set();
  // The one line to come is the answer to call 2; call 1 ended through its stop and is not
  // answered.
  ASSERT_TRUE(recorder_.wait_lines(1));
  EXPECT_EQ(calls().close(testing::DEADLINE), 0u);
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{text_result_line(2, "done")});
  EXPECT_EQ(peak_, 1);
}

TEST_F(ConcurrencyTest, CancelledWaitingCallsLeaveRoomInTheLine) {
  make(1, 2);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  // Six calls pass through a line that holds two. If cancelled calls kept their places, the second
  // round would be refused as busy, and that error would show up among the lines compared at the
  // end.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int id : {10, 11}) start(id);
    for (int id : {10, 11}) send(notification("notifications/cancelled", {{"requestId", id}}));
  }
  start(2);  // the line has room for it
  run(1)->release.set();
  ASSERT_TRUE(run(2)->started.wait());
  // Waiting for the first answer before call 2 is released fixes the order of the two lines.
  ASSERT_TRUE(recorder_.wait_lines(1));  // 1's answer, which may follow 2's start
  run(2)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(2));
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{text_result_line(1, "done"), text_result_line(2, "done")}));
}

TEST_F(ConcurrencyTest, CancelAfterTheAnswerIsHarmless) {
  make(1);
  start(1);
  run(1)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(1));
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  // Uses the same Run as the first call, and its `release` is still set, so this call finishes
  // without another signal.
  start(1);  // the id is free again
  ASSERT_TRUE(recorder_.wait_lines(2));
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{text_result_line(1, "done"), text_result_line(1, "done")}));
}

TEST_F(ConcurrencyTest, AnIdInUseIsRefused) {
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  // Refused at once, while the first call with this id goes on undisturbed. That is why two lines
  // are expected in the end: this error and the answer to the first call.
  start(1);
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{
                                   R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, )"
                                   R"("message": "Invalid Request: request id already in use"}})"});
  run(1)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(2));
}

TEST_F(ConcurrencyTest, CloseAbandonsCallsPastTheGraceAndWritesNoMore) {
  one_running_one_waiting();
  // With no grace at all, both the running and the waiting call count as abandoned.
  EXPECT_EQ(calls().close(std::chrono::milliseconds(0)), 2u);
  auto first = run(1);
  first->release.set();
  // The queued call was cancelled by the close and leaves the line unrun.
  ASSERT_TRUE(eventually([&] { return calls().running() == 0; }));
  EXPECT_FALSE(run(2)->ran);
  // After close() the connection writes nothing more, not even the answer to a ping, and the late
  // result of call 1 is dropped as well.
  send(request(3, "ping"));
  EXPECT_TRUE(recorder_.lines().empty());
}

TEST_F(ConcurrencyTest, CloseWaitsForRunningCallsWithinTheGrace) {
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  // close() blocks this thread, so the release has to come from another one. The thread holds its
  // own reference to the Run.
  std::thread releaser([r = run(1)] { r->release.set(); });
  EXPECT_EQ(calls().close(testing::DEADLINE), 0u);
  releaser.join();
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{text_result_line(1, "done")});
}

TEST_F(ConcurrencyTest, CallsPastTheWaitingBoundAreToldTheServerIsBusy) {
  make(1, 2);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  start(2);
  start(3);
  // Call 1 runs while 2 and 3 fill the line of two, so this one is refused straight away and its
  // tool does not run. The dash in the message is expected as a six-character JSON escape, because
  // the literal is raw.
  start(4);
  EXPECT_EQ(
      recorder_.lines(),
      std::vector<std::string>{
          R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32000, "message": "Server )"
          R"(busy: 2 tool calls are already waiting \u2014 retry once some are answered"}})"});
  EXPECT_FALSE(run(4)->ran);
  for (int id : {1, 2, 3}) run(id)->release.set();
  // Four lines: the refusal and the answers to calls 1, 2 and 3.
  ASSERT_TRUE(recorder_.wait_lines(4));
  start(5);  // room again
  run(5)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(5));
  EXPECT_EQ(recorder_.lines().back(), text_result_line(5, "done"));
}

TEST_F(ConcurrencyTest, StopCallbacksRunWithNoLockOfTheRunnerHeld) {
  // Each stop callback asks another thread to read the runner, which it can
  // only while the runner's lock is free.
  std::vector<std::thread> probes;
  std::vector<bool> free;
  // Set before the first call is sent, because the stop callbacks read it without a lock.
  on_stop_ = [&] {
    auto read = std::make_shared<Event>();
    probes.emplace_back([this, read] {
      (void)calls().running();
      read->set();
    });
    // Were the runner's lock held, the probe could not finish, the wait would run out and a false
    // would be recorded, so the test fails instead of hanging.
    free.push_back(read->wait());
  };
  make(2);
  start(1);
  start(2);
  ASSERT_TRUE(run(1)->started.wait());
  ASSERT_TRUE(run(2)->started.wait());
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  // The first stop came from the cancel and this one from the close, so both ways of stopping a
  // run are covered.
  calls().close(std::chrono::milliseconds(0));
  // The probes use the runner, so they have to end before the fixture takes it down.
  for (std::thread& probe : probes) probe.join();
  EXPECT_EQ(free, (std::vector<bool>{true, true}));
  EXPECT_TRUE(run(1)->stopped && run(2)->stopped);
}

// A slot is held while the tool runs, not while the rest of its call works on
// the result: with one slot, the next call's tool runs meanwhile.
TEST(Concurrency, TheRestOfACallRunsAfterItsSlotWentBack) {
  Event second_ran;
  Server server("rest");
  server.call_tool(
      [&](const std::string& tool, const std::optional<Json>&) -> CallStart {
        if (tool == "second") {
          return [&](std::stop_token) -> CallReply {
            second_ran.set();
            return std::vector<TextContent>{{.text = "second"}};
          };
        }
        // The function returned here runs in the slot and hands back a CallRest; the work inside
        // that runs after the slot was returned.
        return [&](std::stop_token) -> std::variant<CallReply, CallRest> {
          return CallRest([&]() -> CallReply {
            // If the slot were still held during the rest, "second" could not run, the wait would
            // time out and the answer would read "held".
            return std::vector<TextContent>{{.text = second_ran.wait() ? "after" : "held"}};
          });
        };
      },
      1);
  Recorder recorder;
  Served served(server, recorder.writer());
  served.session.handle_line(call(1, "first"));
  served.session.handle_line(call(2, "second"));
  ASSERT_TRUE(recorder.wait_lines(2, testing::DEADLINE));
  EXPECT_EQ(served.calls.close(testing::DEADLINE), 0u);
  const std::vector<std::string> lines = recorder.lines();
  // Searched for instead of compared by position, since either answer may be written first.
  EXPECT_NE(std::find(lines.begin(), lines.end(), text_result_line(1, "after")), lines.end());
}

TEST(Concurrency, TenThousandCallsInFlightAreEachAnsweredOnceOnAFewThreads) {
  constexpr int CALLS = 10'000;
  Event go;
  std::atomic<std::size_t> most_threads{0};
  Server server("many");
  server.call_tool(
      [&](const std::string&, const std::optional<Json>& args) -> CallStart {
        const int id = args->at("id").get<int>();
        return [&, id](std::stop_token) -> CallReply {
          // No run ends before every call was submitted, however long that takes.
          while (!go.wait()) {
          }
          // Every 500th run counts the threads, so /proc is read 20 times and not 10,000 times.
          if (id % 500 == 0) most_threads = std::max(most_threads.load(), thread_count());
          return std::vector<TextContent>{{.text = std::to_string(id)}};
        };
      },
      4);
  Recorder recorder;
  Served served(server, recorder.writer());
  Session& session = served.session;
  // Lets the runs go when the test ends early, before the session waits for them.
  const struct Release {
    // Declared after `served`, so it is destroyed first and sets `go` while the runs are still
    // waiting for it.
    Event& go;
    ~Release() { go.set(); }
  } release{go};
  // Taken once the session exists but before any call, so threads that were there already do not
  // count as growth.
  const std::size_t before = thread_count();
  for (int id = 0; id < CALLS; ++id) session.handle_line(call(id, "t", {{"id", id}}));
  // All calls are in flight, the running ones and those in line. The default bound on waiting
  // calls has to leave room for them, or some would be refused and missing here.
  EXPECT_EQ(served.calls.running(), static_cast<std::size_t>(CALLS));
  go.set();
  // Generous: 10,000 answers on a machine whose every core is busy.
  ASSERT_TRUE(recorder.wait_lines(CALLS, std::chrono::minutes(5)));
  EXPECT_EQ(served.calls.close(testing::DEADLINE), 0u);
  std::map<std::string, int> answered;
  // Counted by the whole line. As each id has a text of its own, 10,000 different lines mean that
  // no call's answer stood in for another's.
  for (const auto& line : recorder.lines()) ++answered[line];
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(CALLS));
  // Checks 11 ids spread over the range, from 0 to 9970.
  for (int id = 0; id < CALLS; id += 997)
    EXPECT_EQ(answered[text_result_line(id, std::to_string(id))], 1) << id;
  // The limiter's workers, and one thread a sanitizer's runtime may start.
  EXPECT_LE(most_threads.load(), before + 8 + 1);
}

TEST(Concurrency, ACallAndItsCancelCostTheSameHoweverManyCallsWait) {
  Event release;
  Server server("line");
  server.call_tool([&](const std::string& tool, const std::optional<Json>&) -> CallStart {
    return [&release, tool](std::stop_token) -> CallReply {
      if (tool == "hold") release.wait();
      return std::vector<TextContent>{{.text = "x"}};
    };
  });
  Recorder recorder;
  // Raised so that 40,000 waiting calls and the probe fit; a refused probe would be cheap and
  // spoil the measurement.
  Served served(server, recorder.writer(), {.max_waiting = 50'000});
  Session& session = served.session;
  // Takes the slot until `release` is set, so the calls after it pile up in the line. Its id is a
  // string and cannot clash with the numbers used for filling.
  session.handle_line(call("hold", "hold"));
  int waiting = 0;
  // Counts on from where it stopped: the second use adds 39,000 calls to the 1,000 already
  // waiting.
  const auto fill_to = [&](int n) {
    for (; waiting < n; ++waiting) session.handle_line(call(waiting, "t"));
  };
  // Seconds per call and cancel of one more call, the least of a few tries.
  const std::string probe = call("probe", "t");
  const std::string cancel = notification("notifications/cancelled", {{"requestId", "probe"}});
  const auto cost = [&] {
    // The smallest of five tries is kept, because other load on the machine can only make a try
    // slower.
    double least = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 200; ++i) {
        session.handle_line(probe);
        session.handle_line(cancel);
      }
      least = std::min(
          least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return least;
  };
  fill_to(1'000);
  const double at_1000 = cost();
  fill_to(40'000);
  const double at_40000 = cost();
  // The holding call and the 40,000 in line. No waiting call has run, and each probe was taken out
  // again by its cancel.
  EXPECT_EQ(served.calls.running(), 40'001u);
  // Searched lines would make it about 40 times dearer.
  EXPECT_LT(at_40000 / at_1000, 5.0) << at_1000 << " s, then " << at_40000 << " s";
  // The holding call has to be let go before `served` is destroyed, and `release` has to outlive
  // it, which its place at the top ensures.
  release.set();
}

// A tool result of about `bytes` bytes of JSON text, quotes and backslashes in it.
Json big_value(int id, std::size_t bytes) {
  Json items = Json::array();
  // Steps of 40 stand for the rough length of one item, so 600,000 bytes give 15,000 items. The
  // value depends on nothing but the arguments, which lets a test build the same text again.
  for (std::size_t size = 0; size < bytes; size += 40)
    items.push_back("call " + std::to_string(id) + R"( says "hi" \ again and again)");
  return {{"id", id}, {"items", std::move(items)}};
}

// The expected line put together in one go, to compare with what went out in several pieces.
std::string big_line(int id) {
  return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "result": )" +
         result_text(JsonResult{.value = big_value(id, 600'000)}) + "}";
}

TEST(Concurrency, LargeResultsGoOutInPiecesThatNeverMixWithOtherLines) {
  Server server("big");
  server.call_tool(
      [&](const std::string& tool, const std::optional<Json>& args) -> CallStart {
        const int id = args->at("id").get<int>();
        return [tool, id](std::stop_token) -> CallReply {
          // Ids 0, 6, 12 and 18 ask for the big result, the other twenty for a small one, so short
          // lines compete with the long ones for the writer.
          if (tool == "small") return std::vector<TextContent>{{.text = std::to_string(id)}};
          return JsonResult{.value = big_value(id, 600'000)};
        };
      },
      4);
  Recorder recorder;
  Served served(server, recorder.writer());
  for (int id = 0; id < 24; ++id)
    served.session.handle_line(call(id, id % 6 == 0 ? "big" : "small", {{"id", id}}));
  ASSERT_TRUE(recorder.wait_lines(24));
  EXPECT_EQ(served.calls.close(testing::DEADLINE), 0u);
  const auto lines = recorder.lines();
  const auto pieces = recorder.pieces_per_line();
  std::map<int, std::string> by_id;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line with another one mixed into it would fail to parse here or differ from the expected
    // text below.
    const Json answer = core::parse_json(lines[i]);
    const int id = answer.at("id").get<int>();
    // Answers may come in any order, so they are filed by id. Reaching 24 entries shows that every
    // call was answered.
    by_id[id] = lines[i];
    // The pieces are matched to the lines by index: more than one for a big result, exactly one
    // for a small one.
    EXPECT_EQ(pieces[i] > 1, id % 6 == 0) << id;
  }
  ASSERT_EQ(by_id.size(), 24u);
  for (const auto& [id, line] : by_id)
    EXPECT_EQ(line, id % 6 == 0 ? big_line(id) : text_result_line(id, std::to_string(id))) << id;
}

TEST(Concurrency, CloseDoesNotWaitForALargeResultQueuedBehindAStuckWrite) {
  Event big_done;
  Server server("stuck");
  server.call_tool(
      [&](const std::string& tool, const std::optional<Json>&) -> CallStart {
        return [tool, &big_done](std::stop_token) -> CallReply {
          if (tool == "small") return std::vector<TextContent>{{.text = "s"}};
          // Set before the value is built, so the close may find this call still building its
          // result or queued to write it. In both cases it counts as abandoned.
          big_done.set();
          return JsonResult{.value = big_value(1, 600'000)};
        };
      },
      2);
  Event writing, unblock;
  std::atomic<int> writes{0};
  Served served(server, [&](std::string_view, bool) {
    // Just the first write blocks, and that is the small answer, as the big call is sent only
    // after `writing` was set.
    if (writes++ == 0) {
      writing.set();
      unblock.wait();  // a host that stopped reading
    }
    return true;
  });
  served.session.handle_line(call(1, "small"));
  ASSERT_TRUE(writing.wait());
  served.session.handle_line(call(2, "big"));
  ASSERT_TRUE(big_done.wait());
  // Both calls are abandoned after 50 ms: the small one is stuck in its write, and the big one
  // cannot write before it.
  EXPECT_EQ(served.calls.close(std::chrono::milliseconds(50)), 2u);
  unblock.set();
  ASSERT_TRUE(eventually([&] { return served.calls.running() == 0; }));
  // Once unblocked, the big call ends without handing a single piece to the writer.
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tessel::mcp
