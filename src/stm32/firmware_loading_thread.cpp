#include "src/stm32/firmware_loading_thread.hpp"

namespace dcf::morlan::stm32 {

FirmwareLoadingThread::FirmwareLoadingThread(PowerStage& spi_stm32)
    : StopEventThread("FirmwareLoadingThread"), _spi_stm32(spi_stm32) {}

FirmwareLoadingThread::~FirmwareLoadingThread() {
  if (is_alive()) {
    _stop_event.set();
    _spi_stm32.stop_programming();
    join();
  }
}

void FirmwareLoadingThread::stop() {
  StopEventThread::stop();
  _spi_stm32.stop_programming();
}

void FirmwareLoadingThread::run() {
  _log.critical("Starting " + class_name() + " thread ");
  _spi_stm32.load_firmware();
  _log.critical(class_name() + " thread finished");
}

}  // namespace dcf::morlan::stm32
