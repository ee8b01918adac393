#include "platform/wall_clock.hpp"

#include <time.h>

#include "platform/wide_clock_layout.hpp"

#ifdef DCF_NARROW_TIME_T

// The 64-bit entry that the C library gives every 32-bit ABI (its programs built with a 64-bit
// time_t call it for clock_gettime).
extern "C" int __clock_gettime64(clockid_t id, dcf::platform::WideTimespec* now) noexcept;

namespace dcf::platform {

std::optional<WallReading> read_wall_clock() noexcept {
  WideTimespec now{};
  if (::__clock_gettime64(CLOCK_REALTIME, &now) != 0) {
    return std::nullopt;
  }
  return WallReading{now.tv_sec, now.tv_nsec};
}

}  // namespace dcf::platform

#else

namespace dcf::platform {

std::optional<WallReading> read_wall_clock() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return std::nullopt;
  }
  return WallReading{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

}  // namespace dcf::platform

#endif
