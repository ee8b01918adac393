#include "ocpp16/handlers/reservations_handler.hpp"

#include <algorithm>
#include <iterator>

#include "ocpp16/charge_point.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

using toolbox::Json;

const Json& member(const Json& value, const char* name) {
  const auto found = value.find(name);
  if (found == value.end()) {
    throw dcf::KeyError(std::string("ReservationData is missing the member '") + name + "'");
  }
  return *found;
}

std::int64_t integer_member(const Json& value, const char* name) {
  const Json& found = member(value, name);
  if (!found.is_number_integer()) {
    throw dcf::TypeError(std::string("ReservationData member '") + name +
                         "' is not an integer: " + toolbox::dump_json(found));
  }
  return found.get<std::int64_t>();
}

std::string text_member(const Json& value, const char* name) {
  const Json& found = member(value, name);
  if (!found.is_string()) {
    throw dcf::TypeError(std::string("ReservationData member '") + name +
                         "' is not a text: " + toolbox::dump_json(found));
  }
  return found.get<std::string>();
}

}  // namespace

Json ReservationData::to_json() const {
  Json record = Json::object();
  record["connector_id"] = connector_id;
  record["expiry_date"] = expiry_date;
  record["id_tag"] = id_tag;
  record["reservation_id"] = reservation_id;
  record["parent_id_tag"] = parent_id_tag ? Json(*parent_id_tag) : Json(nullptr);
  return record;
}

ReservationData ReservationData::from_json(const Json& value) {
  if (!value.is_object()) {
    throw dcf::TypeError("ReservationData is stored as a JSON object, not " +
                         toolbox::dump_json(value));
  }
  static constexpr std::string_view MEMBERS[] = {"connector_id", "expiry_date", "id_tag",
                                                 "reservation_id", "parent_id_tag"};
  for (const auto& [name, ignored] : value.items()) {
    if (std::find(std::begin(MEMBERS), std::end(MEMBERS), name) == std::end(MEMBERS)) {
      throw dcf::KeyError("ReservationData has no member '" + name + "'");
    }
  }
  ReservationData record;
  record.connector_id = integer_member(value, "connector_id");
  record.expiry_date = text_member(value, "expiry_date");
  record.id_tag = text_member(value, "id_tag");
  record.reservation_id = integer_member(value, "reservation_id");
  const auto parent = value.find("parent_id_tag");
  if (parent != value.end() && !parent->is_null()) {
    record.parent_id_tag = text_member(value, "parent_id_tag");
  }
  return record;
}

std::string ReservationData::repr() const {
  std::string text = "ReservationData(connector_id=" + std::to_string(connector_id);
  text += ", expiry_date=" + toolbox::py_repr_str(expiry_date);
  text += ", id_tag=" + toolbox::py_repr_str(id_tag);
  text += ", reservation_id=" + std::to_string(reservation_id);
  text += ", parent_id_tag=" + (parent_id_tag ? toolbox::py_repr_str(*parent_id_tag) : "None");
  return text + ")";
}

ReservationsHandler::ReservationsHandler(const ChargePoint& chargepoint)
    : ReservationsHandler(chargepoint.rdis_sock) {}

ReservationsHandler::ReservationsHandler(std::string_view redis_persistent_sock)
    : _log(log::get_logger("OCPP_ReservationsHandler")), _ri(redis_persistent_sock) {}

Reservations ReservationsHandler::reservations() const {
  const redis_utils::Dict stored = _ri.hgetall(RESERVATIONS_HASH, {.conversion = false});
  Reservations records;
  records.reserve(stored.size());
  for (const auto& [field, value] : stored) {
    records.emplace_back(field.get<std::string>(),
                         ReservationData::from_json(toolbox::parse_json(value.get<std::string>())));
  }
  return records;
}

std::optional<ReservationData> ReservationsHandler::get_reservation_by_conn_id(
    const Reservations& snapshot, std::int64_t conn_id) const {
  for (const auto& [field, record] : snapshot) {
    if (record.connector_id == conn_id) {
      _log.debug("get_reservation_by_conn_id| reservation: " + record.repr());
      return record;
    }
  }
  return std::nullopt;
}

std::int64_t ReservationsHandler::num_conn_0_reservations(const Reservations& snapshot) {
  std::int64_t count = 0;
  for (const auto& [field, record] : snapshot) {
    count += record.connector_id == 0 ? 1 : 0;
  }
  return count;
}

std::optional<ReservationData> ReservationsHandler::get_conn_0_reservation_by_id_tag(
    const Reservations& snapshot, std::string_view id_tag) {
  for (const auto& [field, record] : snapshot) {
    if (record.connector_id == 0 &&
        (record.id_tag == id_tag || (record.parent_id_tag && *record.parent_id_tag == id_tag))) {
      return record;
    }
  }
  return std::nullopt;
}

void ReservationsHandler::add_reservation(const ReservationData& reservation_data) const {
  _ri.hset(RESERVATIONS_HASH, std::to_string(reservation_data.reservation_id),
           Json(toolbox::dump_json(reservation_data.to_json())),
           redis_utils::ConversionOptions{.conversion = false});
}

bool ReservationsHandler::remove_reservation_by_id(std::int64_t reservation_id) const {
  const std::string field = std::to_string(reservation_id);
  return _ri.hdel(RESERVATIONS_HASH, {std::string_view(field)}) > 0;
}

void ReservationsHandler::remove_reservation_by_conn(std::int64_t conn_id) const {
  for (const auto& [field, record] : reservations()) {
    if (record.connector_id == conn_id) {
      remove_reservation_by_id(record.reservation_id);
    }
  }
}

}  // namespace dcf::ocpp16
