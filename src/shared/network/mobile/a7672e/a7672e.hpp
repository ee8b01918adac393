#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/mobile/controller.hpp"
#include "platform/gpio/gpio_line.hpp"

namespace dcf::network::mobile::a7672e {

namespace policies {
struct CommandCall;
}

// The driver of the SIMCom A7672E LTE module: its power through five GPIO lines (DC supply,
// power key, reset, boot and the status input), its boot and AT port detection, its data
// connection (APN) and its queries. Every pause and wait of the driver goes through the program
// clock and ends at once at a stop of the modem layer.
class A7672E : public MobileController {
 public:
  // The first address the connectivity check pings: Google's public DNS resolver.
  static constexpr const char* PUBLIC_RESOLVER = "8.8.8.8";

  // Reads the five pins of section INTERNAL, logs them and requests the lines. The outputs are
  // requested at the levels the power-on sequence leaves (supply on, power key low, reset low,
  // boot high), so that a running module is not disturbed; the status line is an input
  // without pull.
  A7672E();
  // Withdraws its port recovery from the AT layer.
  ~A7672E() override;

  void boot() override;
  toolbox::Json query_signal_quality() override;
  std::optional<std::string> get_imei() override;
  void configure_apn() override;
  std::string get_iccid() override;
  bool sim_ready() override;
  void reset_modem() override;
  std::optional<std::string> get_active_apn() override;
  std::optional<std::string> sim_state() const override;

 protected:
  void _post_reset_routine();
  void _ip_setup();
  // Returns once the status line reads high; dcf::TimeoutError "Status pin not set to 1 after
  // <timeout> seconds" when it has not before the deadline (tested before every read).
  void _wait_gpio_status_pin(double timeout);
  // Makes the first port described "Mobile AT Interface", in text order, the AT port; retried
  // for 60 s, 0.5 s apart; dcf::RuntimeError "We couldn't detect device." at the end.
  void _detect_device();
  // The AT port found again after it was lost: a search of at most PORT_SEARCH_S while the loss
  // is less than PORT_RETURN_S old (one look later), then the AT interpreter is woken and set
  // to numeric error reports, which a modem restart resets.
  void _recover_port();
  // Three bare line ends, "AT" and the numeric error mode, the two with `call`'s options.
  void _wake_at_interface(const policies::CommandCall& call);
  void _setup_gpio();
  void _turn_on();
  void _turn_off();
  void _print_pinout();
  // Until a query of a pass reports stat 1 or 5; retried for 300 s, 1 s apart.
  void _wait_for_network_registration();
  // Until one address answers a ping; retried for 300 s, 1 s apart.
  void _wait_for_connections(const std::vector<std::string>& dest_addrs);
  // The manual APN, else the APN of the SIM's operator code; nothing when neither gives one.
  std::optional<std::string> _get_correct_apn();

  int _cpup_4g_dc_on_pin;
  int _cpup_4g_power_on_pin;
  int _cpup_4g_reset_pin;
  int _cpup_4g_boot_pin;
  int _cpup_4g_status_pin;

 private:
  int read_pin(const char* pty);
  // One look for the AT port; dcf::RuntimeError "We couldn't detect device." when there is none.
  void detect_once();

  mutable std::mutex _sim_mutex;  // guards _sim_state
  std::optional<std::string> _sim_state;

  std::unique_ptr<platform::GpioLine> _dc_on;
  std::unique_ptr<platform::GpioLine> _power_on;
  std::unique_ptr<platform::GpioLine> _reset;
  std::unique_ptr<platform::GpioLine> _boot;
  std::unique_ptr<platform::GpioLine> _status;
};

}  // namespace dcf::network::mobile::a7672e
