// Tool-name scanning, profile names, error type names, the logger, the clocks and the UTC
// calendar.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/profile.hpp"
#include "core/secrets.hpp"
#include "core/tool_names.hpp"

namespace tessel::core {
namespace {

// Holds small core utilities to exact results, mostly with tables of rows whose name goes into
// SCOPED_TRACE so that a failing row identifies itself. The tool-name functions run over the same
// texts, so scanning, replacing and the yes-or-no question are checked against one another. The
// logger tests capture stderr, log, flush and then read the capture, in that order. The logger is
// one instance for the process, and a secret registered for it is not taken back here. The
// condition variable tests get a fresh mutex, variable and flag per test from their fixture.
TEST(ToolNames, ScanLeftToRightLongestWithoutOverlap) {
  using V = std::vector<std::pair<std::string, std::size_t>>;
  struct Case {
    std::string_view name;
    std::string text;
    // Matched text with its byte offset, not a character count: in the non-ASCII row the accented
    // letter takes two bytes, so the name starts at 2.
    V matches;
    std::string replaced;  // every tool name wrapped in <>
  };
  // A name is the prefix followed by lower-case letters and underscores, at least one of them a
  // letter here. In "tesseltessel_x" the first six letters lead nowhere and the match starts at 6;
  // in "tessel_ab1 tessel_cdE" the digit and the capital end the names, which puts the second at
  // offset 11.
  const Case cases[] = {
      {"none", "no tools here", {}, "no tools here"},
      {"one", "use tessel_search now", {{"tessel_search", 4}}, "use <tessel_search> now"},
      {"longest with underscores",
       "tessel_page_create.",
       {{"tessel_page_create", 0}},
       "<tessel_page_create>."},
      {"stops at digit and capital",
       "tessel_ab1 tessel_cdE",
       {{"tessel_ab", 0}, {"tessel_cd", 11}},
       "<tessel_ab>1 <tessel_cd>E"},
      {"prefix alone is no match", "tessel_ tessel_1", {}, "tessel_ tessel_1"},
      {"failed start resumes at next byte",
       "tessel_tessel_x",
       {{"tessel_tessel_x", 0}},
       "<tessel_tessel_x>"},
      {"retry inside a failed prefix", "tesseltessel_x", {{"tessel_x", 6}}, "tessel<tessel_x>"},
      {"sentinel key is scanned, not replaced",
       "__tessel_sync__ tessel_a__",
       {{"tessel_sync__", 2}, {"tessel_a__", 16}},
       "__tessel_sync__ tessel_a__"},
      {"single trailing underscore is a name", "tessel_a_", {{"tessel_a_", 0}}, "<tessel_a_>"},
      {"adjacent",
       "tessel_a,tessel_b",
       {{"tessel_a", 0}, {"tessel_b", 9}},
       "<tessel_a>,<tessel_b>"},
      {"non-ascii around",
       "\xC3\xA9tessel_x\xC3\xA9",
       {{"tessel_x", 2}},
       "\xC3\xA9<tessel_x>\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V got;
    for (const auto& m : scan_tool_matches(c.text)) got.emplace_back(std::string(m.text), m.offset);
    EXPECT_EQ(got, c.matches);
    // The brackets make both ends of a match visible, so a match one character too long or too
    // short changes the text.
    EXPECT_EQ(
        replace_tool_names(c.text, [](std::string_view m) { return "<" + std::string(m) + ">"; }),
        c.replaced);
    // The answer follows replacement, not the scan: "__tessel_sync__ tessel_a__" yields two scan
    // matches, yet its text stays as it was and the answer must be false.
    EXPECT_EQ(has_tool_name(c.text), c.replaced != c.text);
  }
}

// Only the match is replaced: what follows a shown name, a call's arguments
// included, is copied as it stands.
TEST(ReplaceToolNames, CopiesWhatFollowsAShownNameUnchanged) {
  const auto family = [](std::string_view m) {
    return m == "tessel_page_get" ? std::string("tessel_page_read(op='get')") : std::string(m);
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::string replaced;
  };
  const Case cases[] = {
      {"a call with arguments", "tessel_page_get(page_id='p1', canvas='Work').",
       "tessel_page_read(op='get')(page_id='p1', canvas='Work')."},
      {"a call without arguments", "see tessel_page_get() first",
       "see tessel_page_read(op='get')() first"},
      {"a name without a call", "tessel_page_get (read it)",
       "tessel_page_read(op='get') (read it)"},
      {"a name shown as itself", "tessel_plain(a=1)", "tessel_plain(a=1)"},
      {"two calls", "tessel_page_get(a=1); tessel_page_get()",
       "tessel_page_read(op='get')(a=1); tessel_page_read(op='get')()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_tool_names(c.text, family), c.replaced);
  }
}

// The lookup comes in two forms: find_profile answers an unknown text with nullopt, parse_profile
// throws. profile_name must give back the very text that was parsed.
TEST(Profiles, ReadByTheirExactNames) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Profile> profile;
  };
  const Case cases[] = {
      {"full", "full", Profile::full},
      {"lean", "lean", Profile::lean},
      {"compact", "compact", Profile::compact},
      {"case matters", "Lean", std::nullopt},
      {"no blanks around", " full", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_profile(c.text), c.profile);
    if (c.profile) {
      EXPECT_EQ(parse_profile(c.text), *c.profile);
      EXPECT_EQ(profile_name(*c.profile), c.text);
    } else {
      // "Lean", " full" and the empty text all land here: nothing is trimmed, folded to lower case
      // or replaced by a default.
      EXPECT_THROW(parse_profile(c.text), LookupError);
    }
  }
}

// Our own types are named without a namespace, standard ones with "std::". The plain Error row
// makes sure that the base type has a name of its own besides the more specific ones.
TEST(ErrorTypeName, OursAndOthers) {
  EXPECT_EQ(error_type_name(LookupError("x")), "LookupError");
  EXPECT_EQ(error_type_name(ValueError("x")), "ValueError");
  EXPECT_EQ(error_type_name(TypeError("x")), "TypeError");
  EXPECT_EQ(error_type_name(RuntimeError("x")), "RuntimeError");
  EXPECT_EQ(error_type_name(InvalidArgument("x")), "InvalidArgument");
  EXPECT_EQ(error_type_name(Error("x")), "Error");
  EXPECT_EQ(error_type_name(std::bad_alloc()), "std::bad_alloc");
  EXPECT_EQ(error_type_name(std::out_of_range("x")), "std::out_of_range");
}

TEST(Logger, OneNamedLoggerAtInfo) {
  auto& log = logger();
  EXPECT_EQ(&log, &logger());
  EXPECT_EQ(log.name(), "tessel_mcp");
  EXPECT_EQ(log.level(), spdlog::level::info);
  // The same object is registered with spdlog, so a lookup by name reaches this logger and not a
  // second one with other settings.
  EXPECT_EQ(spdlog::get("tessel_mcp").get(), &log);
}

TEST(Logger, WritesToStderrOnly) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger().warn("tool {} failed: {}", "tessel_x", "ValueError");
  // Below the info level, so it must leave no trace; a second line in the capture would break the
  // size check.
  logger().debug("hidden");
  // Flushed before the capture is read, so that a message still held in a buffer is not missed.
  logger().flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // "YYYY-MM-DD HH:MM:SS.mmm warning tessel_mcp: ..." with the time first.
  const std::string tail = " warning tessel_mcp: tool tessel_x failed: ValueError\n";
  // The time takes 23 characters: 10 for the date, 1 blank and 12 for the time of day with
  // milliseconds. This has to be an ASSERT, because substr(23) throws on a shorter text.
  ASSERT_EQ(err.size(), 23 + tail.size()) << err;
  EXPECT_EQ(err.substr(23), tail);
}

// Logged values come from the host and the engine: each message stays one line
// and never shows a registered secret, whatever the call site passes.
TEST(Logger, EscapesControlCharactersAndRemovesSecrets) {
  // Must come before the first message, since the last row expects the key to be replaced already.
  add_secret("AUDIT-PLAINKEY-7f3c");
  struct Case {
    std::string_view name;
    std::string value;
    std::string logged;
  };
  // The NUL row gives its length of 12, as a plain C string would end after "a\tb". The expected
  // texts are raw strings, so a backslash in them is a real one in the log. A code point below
  // 0x100 is written with two hex digits, \x85, and U+2028 with four.
  const Case cases[] = {
      {"forged line", "tessel_x\n2026-01-01 00:00:00.000 warning tessel_mcp: forged\r",
       R"(tessel_x\n2026-01-01 00:00:00.000 warning tessel_mcp: forged\r)"},
      {"tab, NUL, escape, delete", std::string("a\tb\0c\x1b[31md\x7f", 12),
       R"(a\tb\x00c\x1b[31md\x7f)"},
      {"Unicode line breaks", "a\u2028b\u0085c", R"(a\u2028b\x85c)"},
      {"backslash doubled, so an escape cannot be forged", R"(a\nb)", R"(a\\nb)"},
      {"printable non-ASCII kept", "caf\u00e9", "caf\u00e9"},
      {"secret", "key AUDIT-PLAINKEY-7f3c!", "key <redacted>!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per row, so the size check measures a single message.
    testing::internal::CaptureStderr();
    logger().warn("tool {} failed: {}", c.value, "ValueError");
    logger().flush();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string tail = " warning tessel_mcp: tool " + c.logged + " failed: ValueError\n";
    ASSERT_EQ(err.size(), 23 + tail.size()) << err;
    EXPECT_EQ(err.substr(23), tail);
  }
}

TEST(MonotonicClock, CountsSeconds) {
  const double before = monotonic_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double elapsed = monotonic_seconds() - before;
  // The bound lies 1 ms under the 20 ms slept, which leaves room for rounding; a clock counting
  // milliseconds would read about 20 and miss the upper bound.
  EXPECT_GE(elapsed, 0.019);
  EXPECT_LT(elapsed, 10.0);  // seconds, not milliseconds
}

// A waiter on a CondVar and what ends its wait: a notify after the condition
// changed, a stop request, or the deadline.
class CondVarTest : public ::testing::Test {
 protected:
  // Guards ready_ and is handed to each wait, which gives it up while blocked; otherwise the
  // setter thread could not get in to change the flag.
  Mutex mu_;
  CondVar changed_;
  bool ready_ TESSEL_GUARDED_BY(mu_) = false;
};

TEST_F(CondVarTest, ANotifyEndsTheWaitWithTheMutexHeld) {
  // Either thread may take the mutex first. If the setter wins, ready_ is already true and the
  // loop below does not wait at all, so no wake-up can be missed.
  std::thread setter([this] {
    MutexLock lock(mu_);
    ready_ = true;
    changed_.notify_all();
  });
  {
    MutexLock lock(mu_);
    while (!ready_) ASSERT_TRUE(changed_.wait(mu_));
    EXPECT_TRUE(ready_);
  }
  setter.join();
}

TEST_F(CondVarTest, AStopRequestEndsTheWait) {
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  bool waited = true;
  {
    MutexLock lock(mu_);
    // ready_ stays false here, so the loop can end only through a false from wait, which reports
    // the stop. A true, as after a spurious wake-up, sends it round again.
    while (!ready_ && (waited = changed_.wait(mu_, stop.get_token()))) {
    }
  }
  stopper.join();
  EXPECT_FALSE(waited);
  MutexLock lock(mu_);
  // The stop was requested long before this call, so the wait must give up at once and not sit out
  // the hour.
  EXPECT_FALSE(
      changed_.wait_until(mu_, CondVar::Clock::now() + std::chrono::hours(1), stop.get_token()));
}

TEST_F(CondVarTest, TheDeadlineEndsTheWait) {
  const auto deadline = CondVar::Clock::now() + std::chrono::milliseconds(20);
  MutexLock lock(mu_);
  bool waited = true;
  // A true return means woken before the deadline and the condition is looked at again; false
  // means that time is up.
  while (!ready_ && (waited = changed_.wait_until(mu_, deadline))) {
  }
  EXPECT_FALSE(waited);
  // Guards against a wait that reports the deadline too early.
  EXPECT_GE(CondVar::Clock::now(), deadline);
}

TEST(WallClock, CountsSecondsSinceTheEpoch) {
  // 2020-01-01 and 2200-01-01: a reading in milliseconds or of the monotonic clock fails.
  EXPECT_GT(wall_seconds(), 1577836800.0);
  EXPECT_LT(wall_seconds(), 7258118400.0);
}

TEST(UtcCalendar, StampAndDateOfATime) {
  struct Case {
    std::string_view name;
    double seconds;
    std::string stamp;
  };
  // Fractions are rounded down, not toward zero: -0.5 becomes second -1, the last one of 1969,
  // where cutting the fraction off would give 1970.
  const Case cases[] = {
      {"epoch", 0.0, "1970-01-01T00:00:00Z"},
      {"fraction dropped", 1.9, "1970-01-01T00:00:01Z"},
      {"toward the earlier second", -0.5, "1969-12-31T23:59:59Z"},
      {"a 2026 time", 1781625083.0, "2026-06-16T15:51:23Z"},
      {"year 1 keeps four digits", -62135596800.0, "0001-01-01T00:00:00Z"},
      {"last second of year 9999", 253402300799.0, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utc_stamp(c.seconds), c.stamp);
    // The date is the first ten characters of the stamp, so both must round alike; at -0.5 both
    // have to say 1969-12-31.
    EXPECT_EQ(utc_date(c.seconds), c.stamp.substr(0, 10));
  }
}

TEST(UtcCalendar, RefusesATimeOutsideTheFourDigitYears) {
  struct Case {
    std::string_view name;
    double seconds;
    std::string message;
  };
  // The first two rows lie one second outside the range accepted above: 253402300799 is the last
  // good second, 253402300800 the first refused. NaN needs its own row because its comparisons
  // with a bound are false.
  const Case cases[] = {
      {"past year 9999", 253402300800.0, "timestamp out of range: 253402300800.0"},
      {"before year 1", -62135596801.0, "timestamp out of range: -62135596801.0"},
      {"far past what the calendar converts", 1e20, "timestamp out of range: 1e+20"},
      {"not a number", std::nan(""), "timestamp out of range: nan"},
      {"infinite", -INFINITY, "timestamp out of range: -inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions must refuse with the same message. An exception other than ValueError is not
    // caught and fails the test.
    for (const auto& text : {utc_stamp, utc_date}) {
      try {
        text(c.seconds);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace tessel::core
