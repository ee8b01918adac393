#pragma once

#include <cstdint>
#include <optional>

// The one reading of the system's wall clock (CLOCK_REALTIME) of the program, in 64-bit seconds
// on every ABI: where time_t has 32 bits it goes through the kernel's 64-bit call, so that a clock
// past 2038-01-19T03:14:07Z reads as it stands.
namespace dcf::platform {

struct WallReading {
  std::int64_t seconds;      // since the epoch
  std::int32_t nanoseconds;  // 0 to 999'999'999
};

// Empty, with errno set, when the clock cannot be read.
std::optional<WallReading> read_wall_clock() noexcept;

}  // namespace dcf::platform
