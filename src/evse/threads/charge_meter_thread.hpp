#pragma once

#include <chrono>

#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/threads/supervision_thread.hpp"
#include "src/stm32/power_stage.hpp"
#include "toolbox/event.hpp"

namespace dcf::evse::threads {

// Samples the power stage's output voltage and current into the connector's session record
// while the session is in its energy phase: from the car's schedules answered until the car's
// session stop. Closed gate: no exchange with the power stage.
class ChargeMeterThread final : public SupervisionThread {
 public:
  static constexpr std::chrono::milliseconds _interval_ms{200};

  ChargeMeterThread(comm_module::CommModule& whitebeet, Charge& charge,
                    morlan::stm32::PowerStage& spi_stm32, toolbox::Event& stop_event);
  ~ChargeMeterThread() override;

 protected:
  void step() override;

 private:
  comm_module::CommModule& _wb;
  Charge& _charge;
  morlan::stm32::PowerStage& _spi_stm32;
};

}  // namespace dcf::evse::threads
