// The process's clocks and the UTC calendar: the monotonic clock every module
// measures elapsed time, deadlines and default schedules with, the wall clock
// for times shown to people, and the UTC date and stamp of a wall-clock time.
// A module that reads time takes a clock function (std::function<double()>)
// with one of these two as its default, so tests inject their own.
#pragma once

#include <string>

namespace tessel::core {

// Seconds of a clock that never goes back (wall-clock changes do not move it);
// only differences between two readings mean anything.
double monotonic_seconds();

// Seconds since the epoch (1970-01-01T00:00:00Z), from the wall clock.
double wall_seconds();

// The UTC time of `seconds` since the epoch, the fraction of a second dropped
// toward the earlier second, as "%Y-%m-%dT%H:%M:%SZ" with a four-digit year:
// utc_stamp(1.9) == "1970-01-01T00:00:01Z"; utc_stamp(-0.5) ==
// "1969-12-31T23:59:59Z". ValueError "timestamp out of range: 1e+20" for a time
// outside the years 1 to 9999 (NaN included).
std::string utc_stamp(double seconds);

// The UTC date of the same time, "%Y-%m-%d": utc_date(0) == "1970-01-01".
// ValueError as utc_stamp.
std::string utc_date(double seconds);

}  // namespace tessel::core
