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
// session stop. Closed gate: no exchange with the power stage. The samples are counted in
// memory only: a writer of its own puts the counts into the stores every WRITE_INTERVAL, so that
// a stalled store never holds the sampling up, and the running count in the stores is never
// further behind than one writer's pass. The writer keeps that pace only while it has something
// to write (Charge::counts_due: from a charge's start to its last settled write, and for each
// sample outside a charge); otherwise it sleeps until a sample or a start.
class ChargeMeterThread final : public SupervisionThread {
 public:
  static constexpr std::chrono::milliseconds _interval_ms{200};
  // At the station's full 20 kW a cut between two writes loses 0.28 Wh.
  static constexpr std::chrono::milliseconds WRITE_INTERVAL{50};

  ChargeMeterThread(comm_module::CommModule& whitebeet, Charge& charge,
                    morlan::stm32::PowerStage& spi_stm32, toolbox::Event& stop_event);
  ~ChargeMeterThread() override;

 protected:
  void run() override;
  void step() override;

 private:
  // Writes the record's counts into the stores at every pass.
  class CountWriter : public SupervisionThread {
   public:
    CountWriter(Charge& charge, toolbox::Event& stop_event);
    ~CountWriter() override;

   protected:
    void step() override { _charge.write_counts(); }
    void pause() override;

   private:
    Charge& _charge;
  };

  comm_module::CommModule& _wb;
  Charge& _charge;
  morlan::stm32::PowerStage& _spi_stm32;
  CountWriter _writer;
};

}  // namespace dcf::evse::threads
