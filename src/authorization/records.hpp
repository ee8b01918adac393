#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "rfid/rfidtag.hpp"

// The authorisation state of one connector: a request that holds up to three bindings, each of
// which can authorise a charge. Every stamp is seconds of the monotonic clock shared by all
// processes; a stamp that is not given is the clock's reading at construction.
namespace dcf::authorization {

inline double monotonic_now() {
  return platform::clock().monotonic();
}

// A card presented at the reader and bound to the connector.
struct RfidTransaction {
  rfid::RfidTag rfid_tag;
  double start_timestamp;
  std::optional<double> end_timestamp;

  explicit RfidTransaction(rfid::RfidTag rfid_tag, double start_timestamp = monotonic_now(),
                           std::optional<double> end_timestamp = std::nullopt)
      : rfid_tag(std::move(rfid_tag)),
        start_timestamp(start_timestamp),
        end_timestamp(end_timestamp) {}

  void append_repr(std::string& out) const;
  bool operator==(const RfidTransaction&) const = default;
};

// A paid charge registered by the cloud: `duration` seconds of charging.
struct PmtTransaction {
  int conn_id;
  int64_t duration;
  double start_timestamp;
  std::optional<double> end_timestamp;

  PmtTransaction(int conn_id, int64_t duration, double start_timestamp = monotonic_now(),
                 std::optional<double> end_timestamp = std::nullopt)
      : conn_id(conn_id),
        duration(duration),
        start_timestamp(start_timestamp),
        end_timestamp(end_timestamp) {}

  void append_repr(std::string& out) const;
  bool operator==(const PmtTransaction&) const = default;
};

// A transaction of the OCPP client, with its idTag.
struct OcppTransaction {
  std::string id_tag;
  double start_timestamp;
  std::optional<double> end_timestamp;

  explicit OcppTransaction(std::string id_tag, double start_timestamp = monotonic_now(),
                           std::optional<double> end_timestamp = std::nullopt)
      : id_tag(std::move(id_tag)), start_timestamp(start_timestamp), end_timestamp(end_timestamp) {}

  void append_repr(std::string& out) const;
  bool operator==(const OcppTransaction&) const = default;
};

// The request of one connector, opened by its charging process.
struct AuthRequest {
  int conn_id;
  std::optional<std::string> session_id;  // the car's V2G session, lower-case hexadecimal
  std::optional<std::string> evcc_id;     // the car's EVCC ID, lower-case hexadecimal
  std::optional<PmtTransaction> pmt_transaction;
  std::optional<OcppTransaction> ocpp_transaction;
  std::optional<RfidTransaction> rfid_transaction;
  std::optional<bool> whitelisted;  // absent until the car's session is registered
  double timestamp;                 // when the request was created

  explicit AuthRequest(int conn_id, double timestamp = monotonic_now())
      : conn_id(conn_id), timestamp(timestamp) {}

  // AuthRequest(conn_id=1, session_id=None, ..., timestamp=712.25), bindings nested alike.
  std::string repr() const;
  bool operator==(const AuthRequest&) const = default;
};

}  // namespace dcf::authorization
