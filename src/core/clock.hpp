// The process's monotonic clock, the one every module measures elapsed time and
// default schedules with.
#pragma once

namespace tessel::core {

// Seconds of a clock that never goes back (wall-clock changes do not move it);
// only differences between two readings mean anything.
double monotonic_seconds();

}  // namespace tessel::core
