/*
 * Runs the OCPP client of this charger and carries the central system's smart charging limits into
 * the configuration. The client's parts (adapters, identity, socket path) are built first and lent
 * to the OcppThread base; the constructor then adds a periodic task to the base's list. That task
 * compares the limits in force with the dynamic `max_power` of each connector and writes only what
 * differs, falling back to the static maximum where no limit applies.
 */
#include "src/ocpp/morlan_ocpp_thread.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "ocpp16/handlers/outbound_held.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/misc/safe_values.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// call below is made in a statement of its own.

namespace dcf::morlan::ocpp {
namespace {

using dcf::config::PtyType;
using toolbox::Json;

constexpr const char* CLASS_NAME = "OcppThreadMorlan";

// The identity sent in BootNotification: the connectors' device ids, connector 0 first.
dcf::ocpp16::ChargerData charger_data_of(dcf::config::ConfigHandler& ch) {
  const int n = ch.n_conns().value_or(0);
  std::string serial_number;
  for (int conn_id = 0; conn_id < n; ++conn_id) {
    // The separator depends on the index and not on the text: "A1" and "B2" give "A1 - B2", and an
    // empty first id gives " - B2".
    if (conn_id > 0) {
      serial_number += " - ";
    }
    // The stored text: an id of digits only ("0042") keeps its digits.
    serial_number += ch.get_static_text("IOT", "device_id", conn_id);
  }
  std::string version = toolbox::VersionManager::instance().version();
  const Json n_connectors = ch.get_static_config("INTERNAL", "n_connectors");
  return {.model = "Morlan",
          .serial_number = std::move(serial_number),
          .vendor = "Kastel",
          .firmware_version = std::move(version),
          .num_connectors = n_connectors.get<std::int64_t>(),
          .iccid = "",
          .imsi = ""};
}

dcf::ocpp16::OcppThreadOptions client_options(detail::MorlanClientParts& parts) {
  // The adapters are passed as raw pointers and stay owned by the parts, which therefore have to
  // outlive the client.
  return {parts._persistent_sock, parts._charger_adapter.get(), parts._measurer_adapter.get(),
          parts._charger_data};
}

}  // namespace

detail::MorlanClientParts::MorlanClientParts()
    : _persistent_sock(utils::get_constant({"redis", "persistent_socket"}).get<std::string>()),
      _charger_adapter(std::make_unique<MorlanAdapter>()),
      _measurer_adapter(std::make_unique<MorlanMeasurerAdapter>()),
      _charger_data(charger_data_of(dcf::config::ConfigHandler::instance())) {
  // What the persistent server refuses of the OCPP stores outlives the program there.
  dcf::ocpp16::OutboundHeld::keep_journal_in(
      std::filesystem::path(utils::get_constant("data_dir").get<std::string>()));
}

OcppThreadMorlan::OcppThreadMorlan(Options options)
    : MorlanClientParts(), OcppThread(client_options(*this), CLASS_NAME), _options(options) {
  const int n = _ch.n_conns().value_or(0);
  for (int conn_id = 0; conn_id < n; ++conn_id) {
    // Keyed by conn_id from 0, unlike the limits list, where a connector stands at conn_id + 1.
    _limits.emplace(conn_id,
                    dcf::config::ObservedProperty(PtyType::DYNAMIC, "OCPP", "max_power", conn_id));
  }
  _max_power = _ch.get_static_config("INTERNAL", "max_power_fb");
  _tasks.insert(_tasks.begin(),
                {"apply_smart_charge_limits", [this] { return apply_smart_charge_limits(); }});
}

boost::asio::awaitable<void> OcppThreadMorlan::apply_smart_charge_limits() {
  _log.debug("apply_smart_charge_limits| Starting");
  // The first pass comes after both waits: with a first_wait of 5 s and a period of 2 s it runs at
  // about 7 s.
  auto first = dcf::ocpp16::pause_for(_options.first_wait);
  co_await std::move(first);
  while (true) {
    auto pause = dcf::ocpp16::pause_for(_options.period);
    co_await std::move(pause);
    // A failed pass leaves every limit as it stands; the limits are polled on all the same.
    try {
      // Only the pass is inside the try. An exception from a pause leaves the loop and ends the
      // task.
      apply_limits_once();
    } catch (...) {
      _log.exception("apply_smart_charge_limits| Unexpected exception. ");
    }
  }
}

void OcppThreadMorlan::apply_limits_once() {
  std::vector<std::optional<double>> limits;
  try {
    limits = _ocpp_adapter.get_smart_charging_limits(dcf::ocpp::v16::UnitOfMeasure::w);
  } catch (const dcf::ocpp16::NoSmartChargingLimits&) {
    // Having no limits is an ordinary answer here and not a failed pass: the connectors return to
    // the static maximum.
    clear_limits();
    return;
  }
  // The list is built only for the debug line, so the work is spared at other log levels.
  if (_log.is_enabled_for(log::DEBUG)) {
    Json list = Json::array();
    for (const std::optional<double>& limit : limits) {
      list.push_back(limit ? Json(*limit) : Json());
    }
    _log.debug("apply_smart_charge_limits| Smart charging limits: " + toolbox::py_repr(list));
  }
  auto entry = [&](std::size_t index) {
    // An index beyond the list counts as no limit, so a list shorter than the number of connectors
    // is not read past its end.
    return index < limits.size() ? limits[index] : std::nullopt;
  };
  for (auto& [conn_id, mirror] : _limits) {
    // Entry 0 applies to the whole station and is weighed against the connector's own entry.
    // Limits of 22000, 7400 and 11000 W give 7400 for conn_id 0 and 11000 for conn_id 1.
    const std::optional<double> least =
        toolbox::safe_min<double>({entry(0), entry(static_cast<std::size_t>(conn_id) + 1)});
    const Json limit = least ? Json(*least) : _max_power;
    // Without this test every period would write the same value again and log it.
    if (mirror == limit) {
      continue;
    }
    _log.info("apply_smart_charge_limits| Setting power limit to " + toolbox::py_str(limit) +
              " for conn_id " + std::to_string(conn_id));
    _ch.set_dynamic_pty("OCPP", "max_power", limit, conn_id);
  }
}

void OcppThreadMorlan::clear_limits() {
  for (auto& [conn_id, mirror] : _limits) {
    // The same comparison as in a pass with limits, so repeated passes without limits write
    // nothing once the maximum is in place.
    if (!(mirror == _max_power)) {
      _ch.set_dynamic_pty("OCPP", "max_power", _max_power, conn_id);
    }
  }
}

}  // namespace dcf::morlan::ocpp
