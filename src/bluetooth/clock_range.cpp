#include "src/bluetooth/clock_range.hpp"

#include <chrono>

#include "platform/clock_window.hpp"

namespace dcf::morlan::bluetooth {

ClockRange clock_range() {
  using std::chrono::milliseconds;
  const platform::ClockWindow window = platform::clock_window();
  const auto ms = [](std::chrono::sys_seconds when) {
    return std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count();
  };
  return ClockRange{ms(window.first), ms(window.last) + 999};
}

}  // namespace dcf::morlan::bluetooth
