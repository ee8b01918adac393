#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

#include "src/stm32/alarms.hpp"
#include "src/stm32/leds.hpp"

// What the charging code holds as "the power-stage link": the real link over SPI or the emulated
// power stage of the emulator environment, behind the same operations.
namespace dcf::morlan::stm32 {

class PowerStage {
 public:
  virtual ~PowerStage() = default;

  // The start-up firmware check and the wait of the charging processes for it.
  virtual void load_firmware() = 0;
  virtual void stop_programming() = 0;
  virtual void wait_firmware_loaded() = 0;
  // One slice of that wait: true once the check has ended (or was stopped), false when `slice`
  // passed first. By default the whole wait.
  virtual bool wait_firmware_loaded_for(std::chrono::milliseconds slice) {
    (void)slice;
    wait_firmware_loaded();
    return true;
  }

  virtual bool poll_interruption() = 0;
  virtual bool poll_ready() = 0;
  virtual void hardware_reset() = 0;
  // The last owner's way to 0 A when the stage does not take its zero: the reset line driven
  // and held, for every process of the link, until hardware_reset() takes the stage out of it
  // (a board in reset drives no output). Meanwhile no zero is owed and every exchange is refused
  // at once. True once the line is held; never throws. By default the stage has no such line.
  virtual bool hold_in_reset() noexcept { return false; }
  virtual bool held_in_reset() const { return false; }

  virtual bool set_voltage(double voltage) = 0;
  virtual bool set_current(double current) = 0;
  virtual bool set_state(int t) = 0;
  virtual std::optional<double> get_voltage() = 0;
  virtual std::optional<double> get_current() = 0;
  virtual std::optional<int> get_state() = 0;
  virtual std::vector<ParsedAlarm> get_alarms() = 0;
  virtual bool set_led(LedColor color, LedPattern pattern, int arg = 0) = 0;
  virtual void wait_for_state(int t, double timeout = 1) = 0;
  // Seconds from the power stage's last answer (a reply that passed its check, to an exchange of
  // any thread or process) to `now` (monotonic s); infinity before its first answer. None for a
  // stage that keeps no such stamp.
  virtual std::optional<double> silent_for(double now) const {
    (void)now;
    return std::nullopt;
  }
  // Forgets the set-points this process has sent, so that the next ones are sent whatever they
  // are (for a process that did not send the stage's present ones).
  virtual void forget_set_points() {}
  // Whether a zero current set-point went unacknowledged and the stage has taken none since: its
  // output may still draw what it was set to before.
  virtual bool zero_owed() const { return false; }
  // The output that a process of the link left on its set-points when it ended: which process,
  // when (monotonic s), and when the stage took a current set-point or was reset after that
  // (none while it has not: the output may still flow as it was left).
  struct LeftOutput {
    pid_t pid;
    double left_at;
    std::optional<double> ended_at;
  };
  // Process `pid`, which drove the output, ended at `at` (monotonic s) without bringing it to
  // rest: from now on zero set-points are owed, for every process of the link, until the stage
  // takes them. By default nothing is kept.
  virtual void output_left(pid_t pid, double at) {
    (void)pid;
    (void)at;
  }
  // The output last left so; none when none was (or the stage keeps no such record).
  virtual std::optional<LeftOutput> left_output() const { return std::nullopt; }
  // The calling thread's set-points and states between these two go out one after the other,
  // ahead of what other threads and processes have waiting on the link (reads, LED updates).
  // Calls pair up and nest.
  virtual void begin_commands() {}
  virtual void end_commands() {}
};

// Holds a power stage's commands together for a scope.
class CommandsTogether {
 public:
  explicit CommandsTogether(PowerStage& stage) : _stage(stage) { _stage.begin_commands(); }
  ~CommandsTogether() { _stage.end_commands(); }
  CommandsTogether(const CommandsTogether&) = delete;
  CommandsTogether& operator=(const CommandsTogether&) = delete;

 private:
  PowerStage& _stage;
};

}  // namespace dcf::morlan::stm32
