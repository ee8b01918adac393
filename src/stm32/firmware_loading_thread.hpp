#pragma once

#include "src/stm32/power_stage.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::morlan::stm32 {

// The supervisor's thread "firmware_loading": runs the power stage's start-up firmware check
// once. An error of the check ends the thread without its finished line.
class FirmwareLoadingThread final : public toolbox::StopEventThread {
 public:
  explicit FirmwareLoadingThread(PowerStage& spi_stm32);
  ~FirmwareLoadingThread() override;

  // Sets the thread's stop event and stops the check (releasing the charging processes).
  void stop();

 protected:
  void run() override;

 private:
  PowerStage& _spi_stm32;
};

}  // namespace dcf::morlan::stm32
