#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "network/mobile/controller.hpp"
#include "network/mobile/layer_stop.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::network::mobile {

// The one entry to the station's cellular modem: boots it, sets up SIM and data connection on
// every reconfiguration of the mobile interface (publishing NETWORK "iccid" and "apn"), and
// serves the IMEI, the ICCID and the signal quality. It owns the driver and the modem-ready
// event that every AT command waits for. It has no thread of its own: its callers decide when
// each operation runs.
class MobileUtils : public toolbox::Singleton<MobileUtils> {
 public:
  // The name of the network interface that the modem's USB network function creates ("4g");
  // set before the first instance() (which refuses to build without it) and read by every
  // interface wait.
  static void set_network_interface(std::optional<std::string> network_interface);
  static std::optional<std::string> network_interface();

  // The IMEI and the ICCID (all its digits), asked once and then held; nothing (and nothing
  // held) while the modem does not answer or gives none. The IMEI is not asked before the modem's
  // first boot has succeeded: nothing, at once.
  std::optional<std::string> imei();
  std::optional<std::string> iccid();
  // The last signal quality ("rssi" and "ber"), empty until a query succeeded. Asks nothing.
  toolbox::Json signal_state() const;

  // Boots the module, waits up to 30 s for its network interface, then sets the modem-ready
  // event; the error of the step that failed otherwise (the event stays as it was).
  void boot_module();
  // SIM check, the module's reset (every set-up but the first), the ICCID into NETWORK "iccid"
  // (null when this set-up did not read it), the APN set-up and the active APN into NETWORK
  // "apn". Waits for the modem-ready event first, without limit but ending at a stop.
  void setup();
  // What runs right before every reset of the modem (its network interface goes with it). Set
  // before the first set-up.
  void set_before_modem_reset(std::function<void()> hook);
  // Asks the signal quality and holds it; a failed query holds and gives the empty map.
  toolbox::Json query_signal_quality();
  // The SIM state the last set-up read ("READY", "SIM PIN", ..., "NO SIM") and its wording;
  // none before a set-up read it.
  std::optional<std::string> sim_state() const;
  static std::string sim_state_text(const std::string& state);

  // Ends the pause before the SIM is read again, when a set-up is in one (a setting change is
  // waiting for it); true when one was ended. Any thread.
  bool end_sim_pause();

  // A set-up whose SIM step failed (a SIM that waits for its PIN, a modem that does not answer)
  // reads the SIM again only after a pause that doubles each time, from the first to the last.
  static constexpr double SIM_RETRY_FIRST_S = 10.0;
  static constexpr double SIM_RETRY_LAST_S = 600.0;

 protected:
  void _wait_for_interface_creation();

 private:
  friend class toolbox::Singleton<MobileUtils>;
  // dcf::RuntimeError "Network interface 'None' is not valid" without an interface name.
  MobileUtils();
  // The end of a set-up's SIM step, whatever its outcome.
  void finish_sim_step(const std::optional<std::string>& iccid);

  log::Logger& _logger;
  config::ConfigHandler& _ch;
  // Each held value is replaced whole; a reader keeps the value it got.
  std::atomic<std::shared_ptr<const toolbox::Json>> _last_obtained_signal_state;
  std::atomic<std::shared_ptr<const std::string>> _cached_imei;
  std::atomic<std::shared_ptr<const std::string>> _cached_iccid;
  std::atomic<bool> _setup_requires_modem_reset{false};
  // The SIM step's back-off; only the set-up (one at a time) uses them.
  double _sim_retry_pause = SIM_RETRY_FIRST_S;
  std::optional<double> _sim_retry_at;
  std::mutex _sim_pause_mutex;  // guards _in_sim_pause
  bool _in_sim_pause = false;
  ReadyEvent _sim_pause_end;
  std::unique_ptr<MobileController> _4g_module;
  ReadyEvent _device_initialized;
};

}  // namespace dcf::network::mobile
