#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "config/observed_property.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/emergency_view.hpp"
#include "src/evse/threads/supervision_thread.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "src/stm32/leds.hpp"
#include "src/stm32/power_stage.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::threads {

// The only sender of a connector's LED commands. Every 0.5 s, while the power stage reports
// ready, it works out the command from the connector's state (firmware update, emergency,
// control pilot, lock, authorisation, state of charge) and sends it when it differs from the
// last one sent. Every card read announced on "rfid:tags" blinks the LEDs green (a card of the
// station's own list) or red for 1 s.
//
// The refresh cycles and the blinks take turns under one lock, SPI exchange and the blink's hold
// included. The last command sent is one atomic value, so that reset_cache() never waits. The
// tag listener runs from construction until the refresh loop ends (or the object goes).
class LedController : public SupervisionThread, public LedCacheView {
 public:
  static constexpr std::chrono::milliseconds _refresh_interval{500};
  static constexpr std::chrono::milliseconds _tag_read_duration{1000};

  struct LedCommand {
    morlan::stm32::LedColor color;
    morlan::stm32::LedPattern pattern;
    int arg;
    bool operator==(const LedCommand&) const = default;
  };

  // Mirrors BASIC locked and max_soc of the connector and starts the tag listener. Errors of the
  // store reach the caller.
  LedController(int conn_id, comm_module::CommModule& whitebeet,
                morlan::stm32::PowerStage& spi_stm32, Charge& charge,
                const whitebeet::FirmwareUpdateStatus& firmware_status, toolbox::Event& stop_event);
  ~LedController() override;

  // The next command is sent even when it equals the last one. Takes no lock.
  void reset_cache() override;
  // The last command sent; none at start and after reset_cache().
  std::optional<LedCommand> last_led_command() const;

  // Sends the command unless it is the last one sent; never lets an error out. A command the
  // link fails or the power stage refuses is not remembered, so the next cycle sends it again.
  void _set_led(morlan::stm32::LedColor color, morlan::stm32::LedPattern pattern, int arg = 0);
  // One refresh cycle; the caller holds the lock.
  void _do();
  // The command of the connector's state; none while the pilot is in no state it shows.
  std::optional<LedCommand> command_of_state();
  // One tag read: {"tag_id", "registered", "local"}.
  void _process_tag_read(const toolbox::Json& msg);

 protected:
  void run() override;
  void step() override;

 private:
  void stop_tag_listener();

  const int _conn_id;
  comm_module::CommModule& _wb;
  morlan::stm32::PowerStage& _spi_stm32;
  Charge& _charge;
  const whitebeet::FirmwareUpdateStatus& _fw_status;
  std::mutex _lock;  // one refresh cycle or one blink at a time
  authorization::Authorization& _authorization;
  // 0: none; else the encoded command (see the .cpp).
  std::atomic<std::uint64_t> _last_led_command{0};
  config::ObservedProperty _locked;
  config::ObservedProperty _max_soc;
  redis_utils::RedisInterface _ri_volatile;
  // Last: stopped and joined before the members its callback uses go.
  redis_utils::ListenerThread _tag_listener;
};

}  // namespace dcf::evse::threads
