#include "platform/wall_clock.hpp"

#include <time.h>

#if defined(__GLIBC__) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)

namespace dcf::platform::wide {

// The C library's 64-bit time of a 32-bit ABI (its vDSO path included), as it lays it out.
struct WideTimespec {
  std::int64_t tv_sec;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::int32_t padding;
  std::int32_t tv_nsec;
#else
  std::int32_t tv_nsec;
  std::int32_t padding;
#endif
};

}  // namespace dcf::platform::wide

// The 64-bit entry that the C library gives every 32-bit ABI (its programs built with a 64-bit
// time_t call it for clock_gettime).
extern "C" int __clock_gettime64(clockid_t id, dcf::platform::wide::WideTimespec* now) noexcept;

namespace dcf::platform {

std::optional<WallReading> read_wall_clock() noexcept {
  wide::WideTimespec now{};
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
