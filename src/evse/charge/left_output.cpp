// The output that a dead charging process left on its set-points, counted into its session.
#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "src/evse/charge/charge.hpp"

namespace dcf::evse {

void Charge::count_left_output(double power, double from, double until) {
  const double delta = std::max(0.0, power) * std::max(0.0, until - from) / 3600;
  const double ago = platform::clock().monotonic() - until;
  const UtcTime zeroed =
      utc_now() - std::chrono::duration_cast<UtcTime::duration>(std::chrono::duration<double>(ago));
  {
    std::lock_guard hold(_mutex);
    if (!_charge_start || _charge_end) {
      return;  // nothing of it belongs to a session that had ended
    }
    _energy += delta;
    _output_zeroed = zeroed;
  }
  _meter->count(delta);
}

}  // namespace dcf::evse
