#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {

class ChargePoint;

// One reservation the central system made. Connector 0 stands for the station as a whole.
struct ReservationData {
  std::int64_t connector_id = 0;
  std::string expiry_date;  // as received, never rewritten
  std::string id_tag;
  std::int64_t reservation_id = 0;
  std::optional<std::string> parent_id_tag;

  // The stored record: exactly the five members in this order, an absent parent as null.
  toolbox::Json to_json() const;
  // The record a stored value holds: an object with the four required members of their kinds,
  // "parent_id_tag" a text, null or missing, and no other member. dcf::TypeError, dcf::KeyError
  // or dcf::ValueError otherwise.
  static ReservationData from_json(const toolbox::Json& value);
  // ReservationData(connector_id=1, expiry_date='...', id_tag='...', reservation_id=4,
  // parent_id_tag=None), for log lines.
  std::string repr() const;
  bool operator==(const ReservationData&) const = default;
};

// The stored reservations, keyed by the hash field (the reservation id in decimal), in the order
// the server listed them.
using Reservations = std::vector<std::pair<std::string, ReservationData>>;

// The reservations of the central system in the persistent hash "OCPP:reservations", one field
// per reservation id. Holds nothing in memory and tests nothing: every read takes one snapshot of
// the whole hash and decodes every record (one that does not decode fails the read), and its
// callers decide what a reservation permits. Failures of the server reach the caller.
class ReservationsHandler {
 public:
  static constexpr std::string_view RESERVATIONS_HASH = "OCPP:reservations";

  explicit ReservationsHandler(const ChargePoint& chargepoint);
  // On the persistent server at `redis_persistent_sock`.
  explicit ReservationsHandler(std::string_view redis_persistent_sock);

  // One snapshot of the hash, empty when it does not exist.
  Reservations reservations() const;

  // The first reservation of the connector, with a debug line on a hit.
  std::optional<ReservationData> get_reservation_by_conn_id(std::int64_t conn_id) const {
    return get_reservation_by_conn_id(reservations(), conn_id);
  }
  std::optional<ReservationData> get_reservation_by_conn_id(const Reservations& snapshot,
                                                            std::int64_t conn_id) const;
  std::int64_t num_conn_0_reservations() const { return num_conn_0_reservations(reservations()); }
  static std::int64_t num_conn_0_reservations(const Reservations& snapshot);
  // The first station-wide reservation whose id tag or parent id tag is `id_tag` (exact text).
  std::optional<ReservationData> get_conn_0_reservation_by_id_tag(std::string_view id_tag) const {
    return get_conn_0_reservation_by_id_tag(reservations(), id_tag);
  }
  static std::optional<ReservationData> get_conn_0_reservation_by_id_tag(
      const Reservations& snapshot, std::string_view id_tag);

  // Stores the record under its reservation id, in the place of any record of that id.
  void add_reservation(const ReservationData& reservation_data) const;
  // Whether a reservation of that id was stored: nothing happens for one that is not. Reads
  // nothing, so it also removes a record that does not decode.
  bool remove_reservation_by_id(std::int64_t reservation_id) const;
  // Removes every reservation of the connector, from one snapshot.
  void remove_reservation_by_conn(std::int64_t conn_id) const;

 private:
  log::Logger& _log;
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::ocpp16
