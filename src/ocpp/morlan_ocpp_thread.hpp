#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "config/observed_property.hpp"
#include "ocpp16/ocpp_thread.hpp"
#include "src/ocpp/morlan_adapter.hpp"
#include "src/ocpp/morlan_measurer_adapter.hpp"
#include "toolbox/json.hpp"

namespace dcf::morlan::ocpp {

// The waits of the smart-charging task.
struct OcppThreadMorlanOptions {
  // From the start of the task to the first period.
  std::chrono::duration<double> first_wait{20.0};
  // Before each pass, counted from the end of the one before.
  std::chrono::duration<double> period{10.0};
};

namespace detail {

// What the OCPP client of this charger is built from, made before the thread that holds it
// (and destroyed after it): the persistent server's socket, the two adapters and the identity.
struct MorlanClientParts {
  MorlanClientParts();

  std::string _persistent_sock;
  std::unique_ptr<MorlanAdapter> _charger_adapter;
  std::unique_ptr<MorlanMeasurerAdapter> _measurer_adapter;
  dcf::ocpp16::ChargerData _charger_data;
};

}  // namespace detail

// The supervisor's "ocpp" thread: the charge point with this charger's adapters and identity,
// plus the smart-charging task, which turns the central system's limits into DYNAMIC OCPP
// `max_power` of each connector (the power the charging process offers the car at most).
class OcppThreadMorlan : private detail::MorlanClientParts, public dcf::ocpp16::OcppThread {
 public:
  using Options = OcppThreadMorlanOptions;

  // Errors of the constants, the store, the version manager and the adapters reach the caller.
  explicit OcppThreadMorlan(Options options = {});

  // The smart-charging task: after the first wait, one pass each period, for ever. A pass that
  // fails is logged and the next one follows; the thread's cancellation ends it at a wait.
  boost::asio::awaitable<void> apply_smart_charge_limits();
  // One pass: the limits in force (W), per connector the lesser of the station's and its own
  // (the fallback without both), written where it differs from the mirror. Throws what a read or
  // a write throws.
  void apply_limits_once();
  // Every connector whose mirror differs from the fallback gets the fallback; logs nothing.
  void clear_limits();

 private:
  const Options _options;
  // conn_id -> mirror of DYNAMIC OCPP max_power of that connector.
  std::map<int, dcf::config::ObservedProperty> _limits;
  // W: INTERNAL max_power_fb, as stored.
  toolbox::Json _max_power;
};

}  // namespace dcf::morlan::ocpp
