// The monotonic clock in seconds.
#include "core/clock.hpp"

#include <chrono>

namespace tessel::core {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace tessel::core
