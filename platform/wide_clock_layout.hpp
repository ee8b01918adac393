#pragma once

#include <time.h>

#include <cstdint>

// Where time_t has 32 bits (a 32-bit ABI of the C library built without a 64-bit time_t), the C
// library still gives every clock in 64-bit seconds through its entry __clock_gettime64, which
// takes this layout.
#if defined(__GLIBC__) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#define DCF_NARROW_TIME_T 1

namespace dcf::platform {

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

}  // namespace dcf::platform

#endif
