#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"
#include "ocpp16/handlers/reservations_handler.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// The Reservation feature profile: answers ReserveNow and CancelReservation, owns the
// reservation store, and tells the rest of the client what the stored reservations permit.
// A reservation ends at its expiry date: every check here treats one whose expiry date has
// passed as absent and removes it from the store. Runs on the OCPP loop and never suspends, so
// no other task of the loop runs between a test and the write that follows it.
class Reservation {
 public:
  explicit Reservation(ChargePoint& chargepoint);

  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "Reservation"; }
  static ocpp::RouteTable<Reservation> routes();

  // Accepted when the reservation was stored and is removed, Rejected when none has that id.
  ocpp::v16::call_result::CancelReservationPayload on_cancel_reservation(
      const ocpp::v16::call::CancelReservationPayload& request);
  // Tests in order: expiry, range (connector 0 always refused), Faulted, unavailable, not free;
  // the first that fails answers. A request repeating the reservation id that its connector
  // holds renews that reservation. Only an accepted request is stored. An expiry date that
  // cannot be read fails the call (dcf::ValueError) with nothing stored.
  ocpp::v16::call_result::ReserveNowPayload on_reserve_now(
      const ocpp::v16::call::ReserveNowPayload& request);

  // Whether the connector is to be reported Reserved: it holds a reservation; for connector 0,
  // the station-wide reservations take up every free connector.
  bool is_reserved(std::int64_t conn_id);
  // The connectors 1..n in a free state that hold no reservation, ascending.
  std::vector<std::int64_t> get_free_connectors();
  // Whether `id_tag` may start on the connector: the connector's own reservation decides alone;
  // else a station-wide reservation of the tag, else a free connector that no station-wide
  // reservation claims.
  bool can_start_transaction(std::int64_t conn_id, const std::string& id_tag);
  // The tags that count as `id_tag` against a reservation: the tag itself.
  std::vector<std::string> get_valid_tags(const std::string& id_tag);
  // Consumes the reservation that a transaction starting on the connector uses and gives its id:
  // for connector k whatever reservation k holds, for connector 0 a station-wide one of the tag.
  std::optional<std::int64_t> confirm_reservation(std::int64_t conn_id, const std::string& id_tag);

  ReservationsHandler& store() { return *_rh; }

 private:
  // One snapshot of the store without the reservations whose expiry date has passed, which are
  // removed from the store, each with an info line.
  Reservations _live_reservations();
  std::vector<std::int64_t> _free_connectors(const Reservations& live);

  log::Logger& _log;
  ChargePoint& _cp;
  std::unique_ptr<ReservationsHandler> _rh;
};

}  // namespace dcf::ocpp16
