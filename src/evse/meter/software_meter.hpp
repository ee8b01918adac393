#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/evse/meter/base.hpp"
#include "src/evse/meter/synced_keep.hpp"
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
// write, so that a reader gets the energy delivered up to the last write to the Wh. A feeder
// that finds a count above the register (its predecessor ended with energy pending) counts on
// from that count.
//
// The register is written as the figure it must reach, never as an increment: the server raises
// it to that figure when it is below and leaves it as it is otherwise. A write sent twice (its
// answer lost, then sent again with more counted) therefore counts once, and the register never
// goes back.
//
// What a power cut leaves is on the storage device before any figure beyond it is sent: every
// write of the register goes first to the connector's synced keep (SyncedKeep), and once it is
// synced its figure is published in the volatile hash; the readers' figures (energy(),
// charge_start_energy()) never go above it. A power cut thus never leaves the register below
// a figure the station sent, whatever the persistent server lost of its last second.
//
// Counting and writing are apart: an increment is counted in memory at once, whatever the
// stores do, and a write carries everything counted that the stores lack; a stalled store holds
// up only the writer, never the count.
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
  // the feeder's running count, no higher than the figure on the storage device (published by
  // the feeder once synced; without, the synced keep's own figure); 0.0 when none exists.
  double energy();
  // Wh: the persistent energy register alone, 0.0 when missing.
  double register_energy();

  // count() and then write().
  void register_delta_energy(double delta);
  // Adds `delta` Wh to the pending amount, in memory only.
  void count(double delta);
  // Moves the pending amount into the register once it exceeds the threshold, then writes the
  // running count, `ahead` Wh above what was counted (the energy known to flow since the last
  // sample). A failed write keeps the whole amount pending for the next write, and the running
  // count is written all the same.
  void write(double ahead = 0.0);
  // Moves whatever is pending into the register now (the end of a session or of the process);
  // a failed write keeps it pending.
  void flush();
  // flush(), and in the same step of the persistent server the stamp of the last sample kept
  // (seconds since the epoch, UTC) beside the register and the record `kept` as the whole of the
  // persistent hash `kept_key`, so that a power cut finds the register and the record of the
  // same moment. Fields are stored in the store's value form. A failure keeps the amount pending.
  void keep(double kept_at, std::string_view kept_key, const toolbox::Json& kept);
  // Wh added to this instance and not yet in the register.
  double pending_energy() const;
  // Wh: the figure the register reaches once everything counted here is written; none before
  // this feeder learnt the register.
  std::optional<double> register_target() const;
  // A predecessor counted up to `wh` without the register taking all of it (its process ended
  // before the store took it): this feeder counts on from there, and its next write brings the
  // register there at least.
  void take_over_at_least(double wh);
  // Whether the register, as this feeder last wrote or read it, holds `wh` at least.
  bool registered_at_least(double wh) const;
  // Records the energy delivered so far as the reading at the start of a charge (its energy is
  // counted from here on), in the volatile hash.
  void mark_charge_start();
  // Wh: the reading recorded at the start of the last charge, no higher than the figure on the
  // storage device; none before the first.
  std::optional<double> charge_start_energy();
  // Records the end of the last charge (seconds since the epoch, UTC) beside the register, in
  // the persistent hash, where it outlives the charge's live record and a stalled volatile
  // store: the stop of the charge's transaction is stamped there.
  void mark_charge_end(double epoch_seconds);
  // The end of the last charge; none before the first.
  std::optional<double> charge_end();
  // The last sample kept of a running charge (see keep()), in the persistent server or the
  // synced keep, whichever is later; none before the first.
  std::optional<double> kept_at();
  // What the synced keep holds (read now); none without one.
  std::optional<SyncedKeep::State> synced_keep() const { return _synced_keep.read(); }
  // The running charge's record goes from the synced keep (the charge was closed): a cut from
  // now on finds the register alone there. A failure is logged.
  void drop_kept_record();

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
  std::optional<double> read_optional(const redis_utils::RedisInterface& ri,
                                      std::string_view field);
  // Writes the register up to the count when more than `threshold` is pending (any amount with
  // 0), then the running count `ahead` Wh above the count; the first failure reaches the caller
  // once both were tried. Called with _write_mutex held.
  void write_locked(double threshold, double ahead);
  // The register raised to the target, with what `keep` adds; the register as the server holds
  // it afterwards is learnt. Called with _write_mutex held, after take_over.
  void write_register(double target, std::optional<double> kept_at = std::nullopt,
                      std::string_view kept_key = {}, const toolbox::Json* kept = nullptr);
  // Learns the register once: the larger of the register, a predecessor's running count above
  // it and what a predecessor is known to have counted (take_over_at_least). A failure goes to
  // the caller before anything is written. Called with _write_mutex held.
  void take_over();
  // Wh counted so far.
  double counted() const;
  // The synced keep brought to `target` Wh (with the running charge's `kept_at` and `record`
  // when given, without its record with `drop_record`), then its figure published; nothing when
  // it holds all that. A failure is logged (once while it lasts): the figures sent stay at what
  // was synced. Called with _write_mutex held, after take_over.
  void sync_locked(double target, std::optional<double> kept_at = std::nullopt,
                   const toolbox::Json* record = nullptr, bool drop_record = false);
  // Whether the storage device lacks some of `target`.
  bool unsynced(double target) const;

  const std::string _meter_update_channel;
  // The measuring thread counts; its writer and the main loop write. The count's mutex is never
  // held across a store command; the writers' is, so that no two writes cross.
  mutable std::mutex _count_mutex;
  double _counted = 0.0;  // Wh fed to this instance; guarded by _count_mutex
  mutable std::mutex _write_mutex;
  // The register this feeder counts on from: none until take_over succeeded. Guarded by
  // _write_mutex.
  std::optional<double> _origin;
  // What a predecessor is known to have counted, for take_over. Guarded by _write_mutex.
  double _taken_over_floor = 0.0;
  // The register as the server last held it for this feeder (none: not known, or no register
  // yet). Guarded by _write_mutex.
  std::optional<double> _register;
  // The feeder's synced keep, and what it holds as this feeder last wrote or read it (none: not
  // read yet, or none there); whether its figure is published. Guarded by _write_mutex.
  SyncedKeep _synced_keep;
  std::optional<SyncedKeep::State> _synced;
  bool _synced_published = false;
  bool _sync_failing = false;
};

}  // namespace dcf::evse
