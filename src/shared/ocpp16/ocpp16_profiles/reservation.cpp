/*
 * Decides who may use which connector while reservations are stored. Each decision starts from
 * _live_reservations, which copies the store and removes what has expired, and passes that one
 * snapshot on to _free_connectors and the lookups, so that all parts of an answer agree.
 * Reservations of connector 0 name no connector: they are weighed as a number against the count of
 * free connectors. on_reserve_now adds to the store, while on_cancel_reservation and
 * confirm_reservation take from it. A start is first tested with can_start_transaction, since
 * confirm_reservation does not compare the tag for a numbered connector.
 */
#include "ocpp16/ocpp16_profiles/reservation.hpp"

#include <algorithm>
#include <chrono>

#include "ocpp/v16/received_payload.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/text_enums.hpp"
#include "platform/clock.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

using ocpp::v16::Action;
using ocpp::v16::CancelReservationStatus;
using ocpp::v16::ReservationStatus;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;

std::chrono::sys_time<std::chrono::microseconds> utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(platform::clock().system_now());
}

bool contains(const std::vector<ConnectorState>& states, ConnectorState state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

template <class T>
std::string list_text(const std::vector<T>& items) {
  return toolbox::py_repr(toolbox::Json(items));
}

// Either tag of the reservation is enough: its own id_tag or, when it has one, its parent_id_tag.
bool matches(const ReservationData& reservation, const std::vector<std::string>& valid_tags) {
  const auto valid = [&](const std::string& tag) {
    return std::find(valid_tags.begin(), valid_tags.end(), tag) != valid_tags.end();
  };
  return valid(reservation.id_tag) ||
         (reservation.parent_id_tag && valid(*reservation.parent_id_tag));
}

}  // namespace

// The charge point is kept by reference and asked for connector states at each decision, so it has
// to outlive this profile.
Reservation::Reservation(ChargePoint& chargepoint)
    : _log(log::get_logger("OCPP_Reservation")),
      _cp(chargepoint),
      _rh(std::make_unique<ReservationsHandler>(chargepoint)) {}

ocpp::RouteTable<Reservation> Reservation::routes() {
  ocpp::RouteTable<Reservation> table;
  table.on(Action::CancelReservation, &Reservation::on_cancel_reservation);
  table.on(Action::ReserveNow, &Reservation::on_reserve_now);
  return table;
}

call_result::CancelReservationPayload Reservation::on_cancel_reservation(
    const call::CancelReservationPayload& request) {
  _log.info("on_cancel_reservation| reservation_id: " + std::to_string(request.reservation_id));
  // Rejected when the station holds no reservation of that id.
  const bool removed = _rh->remove_reservation_by_id(request.reservation_id);
  call_result::CancelReservationPayload reply(removed ? CancelReservationStatus::accepted
                                                      : CancelReservationStatus::rejected);
  _log.info("on_cancel_reservation| return: " + reply.repr());
  return reply;
}

call_result::ReserveNowPayload Reservation::on_reserve_now(const call::ReserveNowPayload& request) {
  const std::string conn_text = std::to_string(request.connector_id);
  _log.info("on_reserve_now| connector_id: " + conn_text +
            " - expiry_date: " + request.expiry_date + " - id_tag: " + request.id_tag +
            " - reservation_id: " + std::to_string(request.reservation_id) +
            " - parent_id_tag: " + request.parent_id_tag.value_or("None"));
  const ReservationData reservation{request.connector_id, request.expiry_date, request.id_tag,
                                    request.reservation_id, request.parent_id_tag};
  // Gives every refusal the same shape: one error line and a reply with the status. Nothing has
  // been stored at any of the places that use it.
  const auto refuse = [this](const std::string& line, ReservationStatus status) {
    _log.error(line);
    return call_result::ReserveNowPayload(status);
  };

  // An expiry date equal to the present instant still passes, which agrees with
  // _live_reservations, where a reservation is dropped only once its date lies before now.
  if (toolbox::safe_str_to_utc(request.expiry_date).instant() < utc_now()) {
    return refuse("on_reserve_now| expiry_date " + request.expiry_date + " is in the past",
                  ReservationStatus::rejected);
  }
  // The range is tested before the connector's state is asked for, so the lookup below only sees
  // ids from 1 to the connector count.
  if (request.connector_id <= 0 || request.connector_id > _cp.num_connectors()) {
    return refuse("on_reserve_now| connector_id " + conn_text + " is out of range",
                  ReservationStatus::rejected);
  }
  const ConnectorState state = _cp.ca.get_connector_status(request.connector_id);
  if (state == ConnectorState::faulted) {
    return refuse("on_reserve_now| connector_id " + conn_text + " is faulted",
                  ReservationStatus::faulted);
  }
  if (contains(unavailable_states(), state)) {
    return refuse("on_reserve_now| connector_id " + conn_text + " is unavailable",
                  ReservationStatus::unavailable);
  }
  // The reservation that this request renews does not make its own connector occupied.
  Reservations live = _live_reservations();
  // Only the snapshot loses the entry, not the store, so a refusal further down leaves the old
  // reservation in place. Both id and connector must match: the same id held on another connector
  // still counts as a reservation there.
  std::erase_if(live, [&](const auto& entry) {
    return entry.second.reservation_id == reservation.reservation_id &&
           entry.second.connector_id == reservation.connector_id;
  });
  const std::vector<std::int64_t> free = _free_connectors(live);
  const std::int64_t conn_0_reservations = ReservationsHandler::num_conn_0_reservations(live);
  // Being free itself is not enough; the connector must also not be needed for a station-wide
  // reservation. With connectors 1 and 2 free and one such reservation, 1 >= 2 is false and the
  // request passes. With only connector 2 free, 1 >= 1 holds and the answer is Occupied.
  if (std::find(free.begin(), free.end(), request.connector_id) == free.end() ||
      conn_0_reservations >= static_cast<std::int64_t>(free.size())) {
    return refuse("on_reserve_now| connector_id " + conn_text + " is not free",
                  ReservationStatus::occupied);
  }

  _rh->add_reservation(reservation);
  call_result::ReserveNowPayload reply(ReservationStatus::accepted);
  _log.info("on_reserve_now| return: " + reply.repr());
  return reply;
}

Reservations Reservation::_live_reservations() {
  // This is a copy, so removing entries from the store inside the loop below does not disturb the
  // iteration.
  Reservations live = _rh->reservations();
  // Read once, so that all reservations are measured against the same instant.
  const auto now = utc_now();
  std::erase_if(live, [&](const auto& entry) {
    const ReservationData& reservation = entry.second;
    std::optional<toolbox::DateTime> expiry;
    try {
      expiry = toolbox::safe_str_to_utc(reservation.expiry_date);
    } catch (const std::exception&) {
      // Only an accepted request writes here, and its date was read then.
      return false;
    }
    if (expiry->instant() >= now) {
      return false;
    }
    _rh->remove_reservation_by_id(reservation.reservation_id);
    _log.info("remove_expired_reservations| expired and removed: " + reservation.repr());
    return true;
  });
  return live;
}

bool Reservation::is_reserved(std::int64_t conn_id) {
  const Reservations live = _live_reservations();
  if (conn_id != 0) {
    return _rh->get_reservation_by_conn_id(live, conn_id).has_value();
  }
  const std::vector<std::int64_t> free = _free_connectors(live);
  // With two connectors free, two station-wide reservations make connector 0 reserved and one does
  // not.
  return ReservationsHandler::num_conn_0_reservations(live) >=
         static_cast<std::int64_t>(free.size());
}

std::vector<std::int64_t> Reservation::get_free_connectors() {
  return _free_connectors(_live_reservations());
}

// Takes the snapshot as an argument instead of making its own, so that on_reserve_now can pass one
// without the reservation being renewed.
std::vector<std::int64_t> Reservation::_free_connectors(const Reservations& live) {
  _log.info("get_free_connectors");
  const std::int64_t n = _cp.num_connectors();
  const std::vector<ConnectorState> free_group = free_states();
  std::vector<std::int64_t> free;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (contains(free_group, _cp.ca.get_connector_status(k)) &&
        !_rh->get_reservation_by_conn_id(live, k)) {
      free.push_back(k);
    }
  }
  _log.info("get_free_connectors| free_connectors: " + list_text(free));
  return free;
}

bool Reservation::can_start_transaction(std::int64_t conn_id, const std::string& id_tag) {
  _log.info("can_start_transaction| conn_id: " + std::to_string(conn_id) + " - id_tag: " + id_tag);
  const std::vector<std::string> valid_tags = get_valid_tags(id_tag);
  _log.info("can_start_transaction| valid_id_tags: " + list_text(valid_tags));
  const Reservations live = _live_reservations();
  const std::optional<ReservationData> own = _rh->get_reservation_by_conn_id(live, conn_id);
  _log.info("can_start_transaction| reservation: " + (own ? own->repr() : std::string("None")));
  // A reservation on the connector settles the matter both ways: a foreign tag is refused here
  // even if other connectors are free or the tag has a station-wide reservation.
  if (own) {
    return matches(*own, valid_tags);
  }
  // A tag with its own station-wide reservation may start without the count below, because it is
  // one of those the free connectors are kept for.
  for (const std::string& tag : valid_tags) {
    if (ReservationsHandler::get_conn_0_reservation_by_id_tag(live, tag)) {
      return true;
    }
  }
  _log.info("can_start_transaction| no reservation found for id_tag: " + id_tag);
  const std::vector<std::int64_t> free = _free_connectors(live);
  const std::int64_t conn_0_reservations = ReservationsHandler::num_conn_0_reservations(live);
  _log.info(
      "can_start_transaction| free_connectors: " + list_text(free) +
      " - can_start_transaction| num_reserves_conn_0: " + std::to_string(conn_0_reservations));
  // Strictly more free connectors than station-wide reservations are needed, so that one remains
  // for each holder. Two free and one reserved allows the start; one free and one reserved refuses
  // it.
  return static_cast<std::int64_t>(free.size()) > conn_0_reservations;
}

std::vector<std::string> Reservation::get_valid_tags(const std::string& id_tag) {
  return {id_tag};
}

std::optional<std::int64_t> Reservation::confirm_reservation(std::int64_t conn_id,
                                                             const std::string& id_tag) {
  const Reservations live = _live_reservations();
  std::optional<ReservationData> used;
  if (conn_id == 0) {
    // The first tag that has a station-wide reservation wins, and only that one reservation is
    // used up.
    for (const std::string& tag : get_valid_tags(id_tag)) {
      used = ReservationsHandler::get_conn_0_reservation_by_id_tag(live, tag);
      if (used) {
        break;
      }
    }
  } else {
    used = _rh->get_reservation_by_conn_id(live, conn_id);
  }
  // A start without a reservation is ordinary: nothing is removed and no id is given.
  if (!used) {
    return std::nullopt;
  }
  _rh->remove_reservation_by_id(used->reservation_id);
  return used->reservation_id;
}

}  // namespace dcf::ocpp16
