// The monotonic and wall clocks, and the UTC calendar of a wall-clock time.
#include "core/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/errors.hpp"
#include "core/format.hpp"

namespace tessel::core {
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string utc_stamp(double seconds) {
  const double floored = std::floor(seconds);
  // Years 1 to 9999 only: the stamp has a four-digit year.
  constexpr double lowest = -62135596800.0, highest = 253402300799.0;
  if (!(floored >= lowest && floored <= highest)) {
    throw ValueError("timestamp out of range: " + float_repr(seconds));
  }
  const auto t = static_cast<std::time_t>(floored);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr)
    throw ValueError("timestamp out of range: " + float_repr(seconds));
  // strftime's "%Y" does not pad years below 1000 to four digits.
  char buf[96];  // room for any int fields, so the format cannot truncate
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string utc_date(double seconds) { return utc_stamp(seconds).substr(0, 10); }

}  // namespace tessel::core
