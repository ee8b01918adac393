#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/evse/meter/base.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

// The views of get_power: one total or the map of phases, in W or kW.
struct PowerView {
  bool total = false;
  bool kw = false;
};

// The connector's meter kept in software. The charging process's instance is fed every sample
// (update_measures) and every energy increment (register_delta_energy); any other instance only
// reads. Every accessor reads Redis at each use, so readers in any process see the fed values.
//
// The persistent register moves in steps of more than _DELTA_THRESHOLD Wh; the feeder keeps its
// running count (the register and what is pending) in the volatile hash as well, at every
// increment, so that a reader gets the energy delivered up to the last sample to the Wh. A
// feeder that finds a count above the register (its predecessor ended with energy pending)
// moves the difference into the register before it counts on.
class SoftwareMeter final : public BaseMeter {
 public:
  // The persistent register is written once more than this many Wh are pending.
  static constexpr double _DELTA_THRESHOLD = 100;
  // The field of the running count in the volatile hash (the register's in the persistent one).
  static constexpr std::string_view COUNT_FIELD = "energy";

  explicit SoftwareMeter(int conn_id);

  // W: voltage() x amperage() (two reads).
  double power();
  // V, A: the volatile fields, 0.0 when missing; a text that is no number throws
  // dcf::ValueError.
  double voltage();
  double amperage();
  // Wh: the energy delivered up to the last sample: the larger of the persistent register and
  // the feeder's running count; 0.0 when neither exists.
  double energy();
  // Wh: the persistent energy register alone, 0.0 when missing.
  double register_energy();

  // Adds `delta` Wh to the pending amount and moves it into the register once it exceeds the
  // threshold, then writes the running count. A failed increment keeps the whole amount pending
  // for the next call.
  void register_delta_energy(double delta);
  // Moves whatever is pending into the register now (the end of a session or of the process);
  // a failed increment keeps it pending.
  void flush();
  // Wh added to this instance and not yet in the register.
  double pending_energy() const;
  // Records the energy delivered so far as the reading at the start of a charge (its energy is
  // counted from here on), in the volatile hash.
  void mark_charge_start();
  // Wh: the reading recorded at the start of the last charge; none before the first.
  std::optional<double> charge_start_energy();

  // Stores one sample in the volatile hash with one HSET, then publishes it on the update
  // channel; a failed write publishes nothing.
  void update_measures(double amperage, double voltage);

  // amperage() / 3 on each phase.
  PhaseValues get_intensity() override;
  // The whole power on each phase, in W.
  PhaseValues get_power() override;
  // A number with `total`, else the map of phases; in kW with `kw`.
  toolbox::Json get_power(PowerView view);
  // voltage() on each phase, one read per phase.
  PhaseValues get_voltage() override;
  double get_total_imported() override;
  double get_total_exported() override;

 private:
  double read_number(const redis_utils::RedisInterface& ri, std::string_view field);
  // Called with _delta_mutex held.
  void increment_register(double amount);
  // Learns the register once, taking over a predecessor's count above it; a failure goes to
  // the caller before anything is counted. Called with _delta_mutex held.
  void take_over();
  // Writes the register as known plus what is pending. Called with _delta_mutex held.
  void write_count();

  const std::string _meter_update_channel;
  // The measuring thread adds, the main loop flushes; held across the increment so that an
  // amount is never written twice or lost between the two.
  mutable std::mutex _delta_mutex;
  double _unregisterd_delta = 0.0;  // guarded by _delta_mutex
  // The register as this feeder last learnt it; none until take_over succeeded. Guarded by
  // _delta_mutex.
  std::optional<double> _register;
};

}  // namespace dcf::evse
