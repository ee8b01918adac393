#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redis_utils/redis_interface.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16 {

// The UpdateFirmware request waiting for its retrieve date, as received.
struct PendingFirmwareUpdate {
  std::optional<std::string> url;       // the request's location
  std::optional<std::string> due_date;  // the retrieve date text, parsed only when used
  std::optional<std::int64_t> retries = 0;
  std::optional<std::int64_t> retry_interval = 0;  // seconds

  // The retrieve date read by safe_str_to_utc (UTC), read once and then kept.
  // dcf::ValueError "no valid date format found" for an absent, empty or unreadable text.
  const toolbox::DateTime& due_date_dt() const;

  // PendingFirmwareUpdate(url='...', due_date='...', retries=2, retry_interval=30), absent values
  // as None, the url's password masked: the form of the log lines.
  std::string repr() const;

  bool operator==(const PendingFirmwareUpdate& other) const {
    return url == other.url && due_date == other.due_date && retries == other.retries &&
           retry_interval == other.retry_interval;
  }

  // The cache of due_date_dt(); a record is never changed after it is built.
  mutable std::optional<toolbox::DateTime> _due_date_dt = std::nullopt;
};

// The one pending UpdateFirmware request, kept in the persistent server under one key until the
// run for it ends, so that it survives a restart. A new request replaces the stored one. Nothing
// is kept in memory; failures of the server reach the caller.
class PendingFirmwareUpdateHandler {
 public:
  static constexpr std::string_view ocpp_pending_firmware_update_key =
      "OCPP:pending_firmware_update";

  // On the persistent server at `redis_persistent_sock`; none or empty: REDIS_PERSISTENT_SOCK.
  explicit PendingFirmwareUpdateHandler(
      std::optional<std::string_view> redis_persistent_sock = std::nullopt);

  // Stores the four values as given (an absent number as null), in the place of any request.
  void set_firmware_update(std::string url, std::string due_date,
                           std::optional<std::int64_t> retries = std::nullopt,
                           std::optional<std::int64_t> retry_interval = std::nullopt) const;
  // Removes whatever request is stored; nothing happens when none is.
  void clear_firmware_update() const;
  // Removes the request only while the key still holds `stored_text` (one step on the server),
  // so that a request stored meanwhile stays. True when it was removed.
  bool clear_firmware_update(std::string_view stored_text) const;
  // The stored request; none when the key is missing or empty. A value that is no JSON object,
  // or a member of the wrong kind, throws (dcf::ValueError, dcf::TypeError).
  std::optional<PendingFirmwareUpdate> get_firmware_update() const;
  // The stored text itself; none when the key is missing or empty.
  std::optional<std::string> get_stored_text() const;

  // The request a stored text holds: the four members by name, a missing or null one absent,
  // others ignored.
  static PendingFirmwareUpdate deserialize_firmware_update(std::string_view firmware_update);
  // The stored text of a request: the four members in order, absent ones as null.
  static std::string serialize_firmware_update(const PendingFirmwareUpdate& firmware_update);

 private:
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::ocpp16
