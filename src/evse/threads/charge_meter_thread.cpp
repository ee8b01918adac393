#include "src/evse/threads/charge_meter_thread.hpp"

#include <optional>

#include "src/evse/whitebeet/whitebeet_flags.hpp"

namespace dcf::evse::threads {

ChargeMeterThread::ChargeMeterThread(comm_module::CommModule& whitebeet, Charge& charge,
                                     morlan::stm32::PowerStage& spi_stm32,
                                     toolbox::Event& stop_event)
    : SupervisionThread("ChargeMeterThread", stop_event, _interval_ms),
      _wb(whitebeet),
      _charge(charge),
      _spi_stm32(spi_stm32) {}

ChargeMeterThread::~ChargeMeterThread() {
  stop_and_join();
}

void ChargeMeterThread::step() {
  if (!_wb.flags.set_schedules_sent() || _wb.flags.session_stopped()) {
    return;
  }
  // A reading the power stage reports as failed registers nothing: the last good sample's power
  // is held over the whole gap until the next one.
  const std::optional<double> voltage = _spi_stm32.get_voltage();
  if (!voltage) {
    _log.warning("No voltage reading from STM32. Nothing registered");
    return;
  }
  const std::optional<double> current = _spi_stm32.get_current();
  if (!current) {
    _log.warning("No current reading from STM32. Nothing registered");
    return;
  }
  _charge.register_measures(*voltage, *current);
}

}  // namespace dcf::evse::threads
