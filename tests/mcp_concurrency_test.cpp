// The worker runtime and concurrent tools/call: parallel runs, a one-slot
// limiter, arrival order and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "mcp_harness.hpp"

namespace tessel::mcp {
namespace {

using testing::call;
using testing::Event;
using testing::eventually;
using testing::notification;
using testing::Recorder;
using testing::request;
using testing::text_result_line;

TEST(CapacityLimiter, RefusesZeroSlots) {
  try {
    CapacityLimiter limiter(0);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "a capacity limiter needs at least one slot");
  }
}

TEST(CapacityLimiter, ServesWaitersInArrivalOrder) {
  CapacityLimiter limiter(1);
  auto held = limiter.acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      run_sync(limiter, [&] {
        std::lock_guard lock(m);
        order.push_back(i);
      });
    });
    ASSERT_TRUE(eventually([&] { return limiter.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(CapacityLimiter, CancelledWaiterLeavesTheLineWithoutRunning) {
  CapacityLimiter limiter(1);
  auto held = limiter.acquire();
  std::stop_source stop;
  std::atomic<bool> ran{false}, cancelled{false};
  std::thread waiter([&] {
    detail::CancellationScope scope(stop.get_token());
    try {
      run_sync(limiter, [&] { ran = true; });
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  ASSERT_TRUE(eventually([&] { return limiter.waiting() == 1; }));
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(ran);
  EXPECT_EQ(limiter.waiting(), 0u);
  held.release();
  EXPECT_EQ(limiter.in_use(), 0u);
  EXPECT_EQ(run_sync(limiter, [] { return 7; }), 7);
}

TEST(CapacityLimiter, RunSyncPassesErrorsAndGivesTheSlotBack) {
  CapacityLimiter limiter(1);
  EXPECT_THROW(run_sync(limiter, []() -> int { throw LookupError("x"); }), LookupError);
  EXPECT_EQ(limiter.in_use(), 0u);
}

// A server whose tool "slow" announces its start and waits to be released;
// every run goes through one limiter of `slots` slots.
class ConcurrencyTest : public ::testing::Test {
 protected:
  struct Run {
    Event started, release;
    std::atomic<bool> ran{false};
  };

  void make(std::size_t slots) {
    limiter_ = std::make_shared<CapacityLimiter>(slots);
    server_.list_tools([] { return std::vector<Tool>{{.name = "slow"}}; });
    server_.call_tool([this, limiter = limiter_](
                          const std::string&, const std::optional<Json>& args) -> CallToolAnswer {
      auto r = run(args->at("id").get<int>());
      return run_sync(*limiter, [&] {
        r->ran = true;
        const int now = ++active_;
        int seen = peak_;
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        r->started.set();
        r->release.wait();
        --active_;
        return std::vector<TextContent>{{.text = "done"}};
      });
    });
    session_ = std::make_unique<Session>(server_, recorder_.writer());
  }
  std::shared_ptr<Run> run(int id) {
    std::lock_guard lock(m_);
    auto& r = runs_[id];
    if (!r) r = std::make_shared<Run>();
    return r;
  }
  void send(const std::string& line) { session_->handle_line(line); }
  void start(int id) { send(call(id, "slow", {{"id", id}})); }

  Server server_{"t"};
  std::shared_ptr<CapacityLimiter> limiter_;
  Recorder recorder_;
  std::unique_ptr<Session> session_;
  std::mutex m_;
  std::map<int, std::shared_ptr<Run>> runs_;
  std::atomic<int> active_{0}, peak_{0};
};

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
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  start(2);
  ASSERT_TRUE(eventually([&] { return limiter_->waiting() == 1; }));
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
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  start(2);
  ASSERT_TRUE(eventually([&] { return limiter_->waiting() == 1; }));
  send(notification("notifications/cancelled", {{"requestId", 2}, {"reason", "user"}}));
  ASSERT_TRUE(eventually([&] { return session_->running() == 1; }));
  run(1)->release.set();
  EXPECT_EQ(session_->close(testing::DEADLINE), 0u);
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
  ASSERT_TRUE(eventually([&] { return session_->running() == 0; }));
  // The finished id is unknown now; cancelling it again is harmless.
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  send(request(2, "ping"));
  EXPECT_EQ(recorder_.lines(),
            std::vector<std::string>{R"({"jsonrpc": "2.0", "id": 2, "result": {}})"});
}

TEST_F(ConcurrencyTest, CancelAfterTheAnswerIsHarmless) {
  make(1);
  start(1);
  run(1)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(1));
  send(notification("notifications/cancelled", {{"requestId", 1}}));
  start(1);  // the id is free again
  ASSERT_TRUE(recorder_.wait_lines(2));
  EXPECT_EQ(recorder_.lines(),
            (std::vector<std::string>{text_result_line(1, "done"), text_result_line(1, "done")}));
}

TEST_F(ConcurrencyTest, AnIdInUseIsRefused) {
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  start(1);
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{
                                   R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, )"
                                   R"("message": "Invalid Request: request id already in use"}})"});
  run(1)->release.set();
  ASSERT_TRUE(recorder_.wait_lines(2));
}

TEST_F(ConcurrencyTest, CloseAbandonsCallsPastTheGraceAndWritesNoMore) {
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  start(2);
  ASSERT_TRUE(eventually([&] { return limiter_->waiting() == 1; }));
  EXPECT_EQ(session_->close(std::chrono::milliseconds(0)), 2u);
  auto first = run(1);
  first->release.set();
  // The queued call was cancelled by the close and leaves the line unrun.
  ASSERT_TRUE(eventually([&] { return limiter_->waiting() == 0 && limiter_->in_use() == 0; }));
  EXPECT_FALSE(run(2)->ran);
  session_->handle_line(request(3, "ping"));
  EXPECT_TRUE(recorder_.lines().empty());
}

TEST_F(ConcurrencyTest, CloseWaitsForRunningCallsWithinTheGrace) {
  make(1);
  start(1);
  ASSERT_TRUE(run(1)->started.wait());
  std::thread releaser([r = run(1)] { r->release.set(); });
  EXPECT_EQ(session_->close(testing::DEADLINE), 0u);
  releaser.join();
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{text_result_line(1, "done")});
}

}  // namespace
}  // namespace tessel::mcp
