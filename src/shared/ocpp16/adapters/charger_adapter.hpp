#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ocpp/v16/enums.hpp"
#include "ocpp16/text_enums.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16 {

// The charger-side state of a connector. Seven texts are those of the OCPP connector statuses;
// `connected` (a car is plugged in, no energy flows) and `unknown` (the state cannot be told)
// have none, and the charge point resolves them itself.
enum class ConnectorState : std::uint8_t {
  available,
  connected,
  preparing,
  charging,
  finishing,
  unavailable,
  reserved,
  faulted,
  unknown,
};

}  // namespace dcf::ocpp16

template <>
struct dcf::ocpp::v16::TextEnumInfo<dcf::ocpp16::ConnectorState> {
  using S = dcf::ocpp16::ConnectorState;
  static constexpr std::string_view NAME = "ConnectorState";
  static constexpr std::array<TextMember<S>, 9> MEMBERS{{
      {S::available, "available", "Available"},
      {S::connected, "connected", "Connected"},
      {S::preparing, "preparing", "Preparing"},
      {S::charging, "charging", "Charging"},
      {S::finishing, "finishing", "Finishing"},
      {S::unavailable, "unavailable", "Unavailable"},
      {S::reserved, "reserved", "Reserved"},
      {S::faulted, "faulted", "Faulted"},
      {S::unknown, "unknown", "Unknown"},
  }};
  static constexpr std::array<NamedMember<S>, 9> NAMES{{
      {"available", S::available},
      {"connected", S::connected},
      {"preparing", S::preparing},
      {"charging", S::charging},
      {"finishing", S::finishing},
      {"unavailable", S::unavailable},
      {"reserved", S::reserved},
      {"faulted", S::faulted},
      {"unknown", S::unknown},
  }};
};

namespace dcf::ocpp16 {

// The groups of states that the charge point tests against. Each call gives a new list.
//
// A connector in one of these that holds a reservation is reported Reserved.
std::vector<ConnectorState> available_states();
// A reservation of a connector in one of these is refused.
std::vector<ConnectorState> unavailable_states();
// A connector in one of these without a reservation is free for reservations.
std::vector<ConnectorState> free_states();
// Offered to bindings: a connector in one of these may start a charge.
std::vector<ConnectorState> can_start_charge_states();

// What a faulted connector reports with its status: one of the standard's error codes, and with
// OtherError the charger's own code for the fault.
struct ConnectorFault {
  ocpp::v16::ChargePointErrorCode error_code = ocpp::v16::ChargePointErrorCode::other_error;
  std::string vendor_error_code;  // "" for none

  bool operator==(const ConnectorFault&) const = default;
};

// What the OCPP client needs of the charger, apart from measurements. A product implements it
// once; the charge point calls it from its event loop and, for card reads, from other threads,
// so a binding must be safe for concurrent calls and return promptly. Connector ids are OCPP
// connector ids, 1 to get_num_connectors(); the charge point never passes 0 (the station).
// Failures are reported through results (false, Rejected, `unknown`), not by throwing.
class ChargerAdapter {
 public:
  // A card read: a record holding the card's id text under "tag_id".
  using RfidReadCallback = std::function<void(const toolbox::Json& record)>;

  ChargerAdapter() = default;
  virtual ~ChargerAdapter() = default;
  ChargerAdapter(const ChargerAdapter&) = delete;
  ChargerAdapter& operator=(const ChargerAdapter&) = delete;

  // Called once per charge point; the adapter calls `callback` once for every card read, from
  // any thread.
  virtual void set_rfid_read_cb(RfidReadCallback callback) = 0;
  // The number of connectors; constant while the charge point runs.
  virtual std::int64_t get_num_connectors() = 0;
  virtual ConnectorState get_connector_status(std::int64_t connector_id) = 0;
  // The fault of a connector whose state is `faulted`.
  virtual ConnectorFault get_connector_fault(std::int64_t connector_id) = 0;
  virtual bool can_start_charge(std::int64_t connector_id) = 0;
  // A car is plugged in there and waits for its authorisation: a card read goes there first.
  virtual bool car_waiting(std::int64_t connector_id) = 0;
  // A charge is authorised for `id_tag`; true when the charger took it.
  virtual bool start_transaction(std::int64_t connector_id, const std::string& id_tag) = 0;
  // Ends whatever charge runs on the connector; `id_tag` is the transaction's. True when taken.
  virtual bool stop_transaction(std::int64_t connector_id, const std::string& id_tag) = 0;
  // Takes back what start_transaction gave `id_tag` on the connector, unless a car's session
  // has begun under it. True when that start authorises nothing any more (taken back now, or
  // ended or never given); false while a session holds it.
  virtual bool withdraw_start(std::int64_t connector_id, const std::string& id_tag) = 0;
  // Any non-zero id the central system sent; an id the charger does not have gives Rejected.
  virtual ocpp::v16::AvailabilityStatus change_availability(std::int64_t connector_id,
                                                            ocpp::v16::AvailabilityType status) = 0;
  virtual bool unlock_connector(std::int64_t connector_id) = 0;
  // The application's current log file (UTF-8, one line per line).
  virtual std::string get_log_filename() = 0;
  // The folder of earlier logs, gzip files whose names sort in the order they were written.
  virtual std::string get_logs_directory() = 0;
  // Sets the charger's clock from the central system's time, an aware UTC date-time.
  virtual void set_time(const toolbox::DateTime& timestamp) = 0;
  // Shows the user that a card was refused; nothing on a charger without a display.
  virtual void show_invalid_card() = 0;
};

}  // namespace dcf::ocpp16
