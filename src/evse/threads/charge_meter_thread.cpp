#include "src/evse/threads/charge_meter_thread.hpp"

#include <optional>

#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::threads {

ChargeMeterThread::ChargeMeterThread(comm_module::CommModule& whitebeet, Charge& charge,
                                     morlan::stm32::PowerStage& spi_stm32,
                                     toolbox::Event& stop_event)
    : SupervisionThread("ChargeMeterThread", stop_event, _interval_ms),
      _wb(whitebeet),
      _charge(charge),
      _spi_stm32(spi_stm32),
      _writer(charge, stop_event) {}

ChargeMeterThread::~ChargeMeterThread() {
  stop_and_join();
}

ChargeMeterThread::CountWriter::CountWriter(Charge& charge, toolbox::Event& stop_event)
    : SupervisionThread("ChargeCountWriter", stop_event, WRITE_INTERVAL), _charge(charge) {}

ChargeMeterThread::CountWriter::~CountWriter() {
  stop_and_join();
}

void ChargeMeterThread::CountWriter::pause() {
  toolbox::Event& due = _charge.counts_due_event();
  if (!_charge.counts_due()) {
    // Cleared, then looked at again: a sample counted meanwhile sets it again or is seen here.
    due.clear();
    if (!_charge.counts_due()) {
      toolbox::Event::wait_any({&due, &_stop_event});
      return;
    }
  }
  _stop_event.wait(_interval);
}

void ChargeMeterThread::run() {
  _writer.start();
  SupervisionThread::run();
  _writer.join();
  // The last samples too, before the thread ends.
  try {
    _charge.write_counts();
  } catch (...) {
    _log.exception("Unexpected exception. " + current_error_text());
  }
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
  _charge.count_sample(*voltage, *current);
}

}  // namespace dcf::evse::threads
