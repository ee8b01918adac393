#pragma once

#include <cstdint>

// The instants to which the app may set the station's clock: the clock window of every road
// (platform/clock_window.hpp), in the app's milliseconds.
namespace dcf::morlan::bluetooth {

struct ClockRange {
  std::int64_t first_ms;  // milliseconds since the epoch, both included
  std::int64_t last_ms;
};

// From the window's first millisecond to the last of its last second.
ClockRange clock_range();

}  // namespace dcf::morlan::bluetooth
