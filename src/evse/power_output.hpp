#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/logger.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge/number.hpp"
#include "src/stm32/power_stage.hpp"
#include "src/stm32/rest.hpp"

namespace dcf::evse {

// The one way of a connector's charging process to its power stage's set-points. The car's
// targets go out lowered to what the station offers at that moment; a stop is latched before
// anything is sent, and from then on only zero leaves until the connector has been reset and
// rearm() called, whatever fails meanwhile.
//
// Shared by the message thread (the car's targets and stop), the emergency thread and the main
// loop (emergency states, device resets, the end of the process). The latch is one atomic flag;
// one mutex keeps a stop's zeros behind a set of targets already being sent.
class PowerOutput {
 public:
  // Attempts of each zero set-point before it is given up as unacknowledged.
  static constexpr int ZERO_ATTEMPTS = morlan::stm32::REST_ATTEMPTS;

  // What one follow() sent, and the limits it was lowered to.
  struct Sent {
    double voltage;          // V
    double current;          // A
    double present_voltage;  // V, the measured output the limits were taken at (0: none yet)
    Charge::OutputLimits limits;
  };

  PowerOutput(morlan::stm32::PowerStage& spi_stm32, Charge& charge);
  PowerOutput(const PowerOutput&) = delete;
  PowerOutput& operator=(const PowerOutput&) = delete;

  // Keeps the car's targets in the record (each no higher than the station's maximum), then
  // sends the voltage and the current lowered to the station's present limits: its maximum
  // current and its power limit divided by the present voltage, or by the target voltage while
  // no voltage has been measured. Nothing is kept or sent once stopped (nothing returned).
  // Errors of the record and of the link reach the caller; the limits are read before anything
  // is sent.
  std::optional<Sent> follow(Number target_voltage, Number target_current);

  // Latches the stop, then sends current 0 and voltage 0, each tried up to ZERO_ATTEMPTS times.
  // Logs what stays unacknowledged and never throws; true when both were acknowledged. `why`
  // names the stop in those lines.
  bool stop(std::string_view why) noexcept;
  // Latches the stop, then brings the power stage to rest: the zeros of stop(), then its idle
  // state. For the end of the charging process; never throws, true when all was acknowledged.
  bool rest(std::string_view why) noexcept;

  // After a reset of the connector: the car's targets may go out again.
  void rearm() { _stopped.store(false, std::memory_order_release); }
  bool stopped() const { return _stopped.load(std::memory_order_acquire); }

 private:
  log::Logger& _logger;
  morlan::stm32::PowerStage& _spi_stm32;
  Charge& _charge;
  std::atomic<bool> _stopped{false};
  std::mutex _send_mutex;  // one follow() or stop() sends at a time
};

}  // namespace dcf::evse
