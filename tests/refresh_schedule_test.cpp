// The refresh schedule of the standing-docs digest.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>

#include "core/errors.hpp"
#include "refresh/refresh.hpp"

namespace tessel::refresh {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A clock the test sets by hand; counts its readings.
struct SettableClock {
  // Atomic because one of the tests below reads the clock from several threads.
  std::atomic<double> now{0.0};
  std::atomic<int> reads{0};
  // The function refers to this object, so the clock has to be declared before the state that uses
  // it, and is then destroyed after it.
  std::function<double()> fn() {
    return [this] {
      ++reads;
      return now.load();
    };
  }
};

TEST(RefreshState, ConstructorNormalisesCallsAndMinutes) {
  struct Case {
    std::string_view name;
    Json calls;
    Json minutes;
    std::int64_t want_calls;
    double want_seconds;
  };
  // Calls are cut to a whole number and held between 1 and the largest 64-bit value, so 2.9 gives
  // 2 and 1e30 gives the maximum. Minutes become seconds with a floor of one: 0.01 minutes would
  // be 0.6 s and gives 1. NaN ends at the floor too. Text is read as a number, blanks around it
  // included.
  const Case cases[] = {
      {"defaults", DEFAULT_REFRESH_CALLS, DEFAULT_REFRESH_MINUTES, 12, 600.0},
      {"calls 0", 0, 10, 1, 600.0},
      {"calls -3", -3, 10, 1, 600.0},
      {"calls 1", 1, 10, 1, 600.0},
      {"calls 2.9", 2.9, 10, 2, 600.0},
      {"calls as text", " 5 ", "2.5", 5, 150.0},
      {"calls 1e30", 1e30, 10, std::numeric_limits<std::int64_t>::max(), 600.0},
      {"minutes 0", 12, 0, 12, 1.0},
      {"minutes -1", 12, -1, 12, 1.0},
      {"minutes 0.01", 12, 0.01, 12, 1.0},
      {"minutes NaN", 12, NaN, 12, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RefreshState s(c.calls, c.minutes);
    EXPECT_EQ(s.calls(), c.want_calls);
    EXPECT_EQ(s.seconds(), c.want_seconds);
  }
  // An infinite span is kept as it is, which leaves the call count as the only trigger.
  EXPECT_EQ(RefreshState(12, INF).seconds(), INF);
  EXPECT_EQ(RefreshState().calls(), 12);
}

TEST(RefreshState, ConstructorRefusesValuesWithoutNumbers) {
  try {
    RefreshState s("often");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid integer: 'often'");
  }
  try {
    RefreshState s(12, "soon");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid number: 'soon'");
  }
  // Infinity has no whole-number value and is refused, unlike the finite 1e30, which is clamped.
  // Null is an error of type, not of value.
  EXPECT_THROW(RefreshState s(INF), ValueError);
  EXPECT_THROW(RefreshState s(nullptr), TypeError);
}

TEST(RefreshState, FirstTickIsDueWithoutReadingTheClock) {
  SettableClock clock;
  RefreshState s(12, 10, clock.fn());
  // A true tick hands the build to its caller. Until that caller reports fired or failed, further
  // ticks are false and the clock is left alone.
  EXPECT_TRUE(s.tick());
  EXPECT_FALSE(s.tick());  // the build is still running
  EXPECT_EQ(clock.reads, 0);
}

TEST(RefreshState, DueAfterCallsWithAStandingClock) {
  SettableClock clock;
  RefreshState s(12, 10, clock.fn());
  ASSERT_TRUE(s.tick());
  s.fired();
  // Taken as a baseline because fired itself may read the clock to note when the cycle began.
  const int reads_after_fired = clock.reads;
  for (int i = 1; i <= 11; ++i) EXPECT_FALSE(s.tick()) << "tick " << i;
  EXPECT_EQ(clock.reads, reads_after_fired + 11);
  EXPECT_TRUE(s.tick());
  // The count alone decided: the clock was not read for the twelfth tick.
  EXPECT_EQ(clock.reads, reads_after_fired + 11);
}

TEST(RefreshState, DueAfterSecondsIncludingEquality) {
  SettableClock clock;
  // A thousand calls are out of reach here, so only the time can make a tick due.
  RefreshState s(1000, 10, clock.fn());
  ASSERT_TRUE(s.tick());
  clock.now = 100.0;
  // The span counts from the end of the build, not from the tick that started it: 100 + 600 gives
  // 700.
  s.fired();
  clock.now = 699.999;
  EXPECT_FALSE(s.tick());
  clock.now = 700.0;
  EXPECT_TRUE(s.tick());
}

TEST(RefreshState, FailedBuildRetriesAfterItsDelay) {
  struct Case {
    std::string_view name;
    double minutes;
    double retry;
    double before;
    double at;
  };
  // The build fails at 100, so the retry is due at 100 plus the delay, with a delay of at least
  // one second. A delay of 900 s is not shortened to the refresh span of 600 s and comes due at
  // 1000.
  const Case cases[] = {
      {"30 seconds", 10, 30.0, 129.9, 130.0},
      {"zero gives one second", 10, 0.0, 100.5, 101.0},
      {"negative gives one second", 10, -5.0, 100.5, 101.0},
      {"NaN gives one second", 10, NaN, 100.5, 101.0},
      {"longer than the refresh span", 10, 900.0, 999.0, 1000.0},
      // A time base shifted back by a huge span loses the delay: due at once.
      {"huge finite span", 1e300, 30.0, 129.9, 130.0},
      {"infinite span", INF, 30.0, 129.9, 130.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettableClock clock;
    RefreshState s(1000, c.minutes, clock.fn());
    ASSERT_TRUE(s.tick());
    clock.now = 100.0;
    s.failed(c.retry);
    clock.now = c.before;
    EXPECT_FALSE(s.tick());
    clock.now = c.at;
    EXPECT_TRUE(s.tick());
  }
  SettableClock clock;
  RefreshState s(1000, 10, clock.fn());
  ASSERT_TRUE(s.tick());
  // Called at time 0 without a delay, so the default of 60 seconds applies.
  s.failed();  // RETRY_SECONDS
  clock.now = 59.0;
  EXPECT_FALSE(s.tick());
  clock.now = 60.0;
  EXPECT_TRUE(s.tick());
}

TEST(RefreshState, WithAHugeOrInfiniteSpanTheCountDecides) {
  for (const double minutes : {1e300, INF}) {
    SCOPED_TRACE(minutes);
    for (const bool failed : {false, true}) {
      SCOPED_TRACE(failed ? "after failed" : "after fired");
      SettableClock clock;
      RefreshState s(3, minutes, clock.fn());
      ASSERT_TRUE(s.tick());
      clock.now = 100.0;
      if (failed) {
        // The retry would come due at 100 + 1e9, beyond the 1e8 set below. That leaves the count
        // of three to decide, and it starts from zero after a failed build as it does after a good
        // one.
        s.failed(1e9);
      } else {
        s.fired();
      }
      clock.now = 1e8;
      EXPECT_FALSE(s.tick());
      EXPECT_FALSE(s.tick());
      EXPECT_TRUE(s.tick());
    }
  }
}

TEST(RefreshState, TicksDuringABuildDoNotCountAfterIt) {
  for (const std::int64_t calls : {std::int64_t{12}, std::int64_t{1}}) {
    SCOPED_TRACE(calls);
    SettableClock clock;
    RefreshState s(calls, 10, clock.fn());
    ASSERT_TRUE(s.tick());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(s.tick());
    s.fired();
    // With 12 calls the twenty ticks above would already have been enough, so a false here shows
    // they were not counted. With 1 call the next tick is due in either case.
    EXPECT_EQ(s.tick(), calls == 1);
  }
}

TEST(RefreshState, FiredWithoutDueTickStartsANewCycle) {
  SettableClock clock;
  RefreshState s(12, 10, clock.fn());
  // Reporting a build that no tick asked for uses up the first due tick and starts the count at
  // zero.
  s.fired();
  EXPECT_FALSE(s.tick());
  RefreshState every(1, 10, clock.fn());
  every.fired();
  EXPECT_TRUE(every.tick());
}

TEST(RefreshState, ClockErrorsPassThroughAndReleaseTheLock) {
  bool fail = false;
  RefreshState s(1000, 10, [&fail]() -> double {
    if (fail) throw RuntimeError("clock broke");
    return 0.0;
  });
  ASSERT_TRUE(s.tick());
  s.fired();
  fail = true;
  try {
    s.tick();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "clock broke");
  }
  fail = false;
  // A lock still held after the exception would block this call. The answer is false because
  // neither the 1000 calls nor the 600 seconds have been reached.
  EXPECT_FALSE(s.tick());  // the lock was released
}

TEST(RefreshState, ExactlyOneTrueTickPerBuildAcrossThreads) {
  constexpr int THREADS = 8;
  SettableClock clock;
  // The 20 rounds make 8000 ticks in all, far below a million calls, so in each round only the
  // start or the elapsed time can make one due.
  RefreshState s(1000000, 10, clock.fn());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> due{0};
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          if (s.tick()) ++due;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(due, 1);
    // All threads have joined, so no tick can run between this report and the move of the clock.
    s.fired();
    clock.now = clock.now + 600.0;  // the next round's first tick is due again
  }
}

TEST(RefreshState, NoTwoBuildsOverlapUnderContention) {
  constexpr int THREADS = 8;
  RefreshState s(1, 10);  // every tick outside a build is due
  std::atomic<int> building{0}, overlaps{0}, builds{0};
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        if (!s.tick()) continue;
        if (++building > 1) ++overlaps;
        ++builds;
        // Lowered before the build is reported, because another thread may get a true tick the
        // moment fired or failed releases the state; lowering it later would count false overlaps.
        --building;
        if ((i + t) % 3 == 0) {
          s.failed(0.0);
        } else {
          s.fired();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps, 0);
  // Without a single build the overlap check would pass while testing nothing.
  EXPECT_GT(builds, 0);
}

}  // namespace
}  // namespace tessel::refresh
