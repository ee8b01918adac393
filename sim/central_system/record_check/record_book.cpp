/*
 * Builds up the state of each charge point as the record is replayed and answers questions about
 * it. Three inputs change it: the record's own events, the charge point's calls and its answers to
 * calls. An "open" event has to come before the frames of its connection, because it links the
 * connection number to the identity under which statuses and configuration values are filed.
 * Nothing is dropped when a connection closes, so a charge point that connects again under the
 * same identity finds its state kept.
 */
#include "sim/central_system/record_check/record_book.hpp"

#include <charconv>
#include <chrono>

#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::sim::central_system {

// The whole text must be a decimal number: "30" gives 30, while "30s", " 30" and "+30" give none.
// A number too large for 64 bits gives none as well.
std::optional<std::int64_t> integer_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto found = object.find(key);
  // A number written with a fraction, such as 1.0, isn't taken as an integer.
  if (found == object.end() || !(found->is_number_integer() || found->is_number_unsigned())) {
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// Times become plain seconds so that callers can subtract them. A text that raises ValueError in
// parsing gives none, just as a missing one does.
std::optional<double> seconds_of(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  try {
    const auto instant = toolbox::safe_str_to_utc(*text).instant();
    return std::chrono::duration<double>(instant.time_since_epoch()).count();
  } catch (const dcf::ValueError&) {
    return std::nullopt;
  }
}

void RecordBook::event(const Json& event) {
  const std::string kind = event.value("event", "");
  if (kind == "open") {
    // If a connection number is opened again, the later identity replaces the earlier one.
    _identities[event.value("conn", 0)] = event.value("identity", "");
    return;
  }
  if (kind != "transaction") {
    return;
  }
  const std::string state = event.value("state", "");
  const std::optional<std::int64_t> id = integer_member(event, "id");
  if (!id) {
    return;
  }
  if (state == "started") {
    const std::optional<std::int64_t> connector = integer_member(event, "connector");
    if (connector) {
      // A connector holds one transaction at a time; a new start replaces an id whose stop wasn't
      // seen.
      _transactions[event.value("identity", "")][*connector] = *id;
    }
  } else if (state == "stopped") {
    // The stop is matched by transaction id alone, over all identities and connectors, so the
    // event needs to name neither.
    for (auto& [identity, connectors] : _transactions) {
      std::erase_if(connectors, [&](const auto& entry) { return entry.second == *id; });
    }
  }
}

void RecordBook::charge_point_call(int connection, std::string_view action, const Json& payload) {
  if (action != "StatusNotification") {
    return;
  }
  const std::optional<std::int64_t> connector = integer_member(payload, "connectorId");
  const std::optional<std::string> status = text_member(payload, "status");
  // A status without a connector, or the reverse, leaves the last known status in place.
  if (connector && status) {
    _statuses[identity(connection)][*connector] = *status;
  }
}

void RecordBook::answer(int connection, std::string_view action, const Json& request,
                        const Json& answer) {
  // This answer carries a status but not the setting, so key and value come from the request. With
  // any status other than "Accepted" the old value stands.
  if (action == "ChangeConfiguration" && text_member(answer, "status") == "Accepted") {
    const std::optional<std::string> key = text_member(request, "key");
    const std::optional<std::string> value = text_member(request, "value");
    if (key && value) {
      _configuration[identity(connection)][*key] = *value;
    }
    return;
  }
  if (action != "GetConfiguration" || !answer.contains("configurationKey") ||
      !answer["configurationKey"].is_array()) {
    return;
  }
  // The answer is merged into what is known: keys it doesn't mention keep their values, since a
  // request may have asked for a few keys only.
  auto& values = _configuration[identity(connection)];
  for (const Json& entry : answer["configurationKey"]) {
    const std::optional<std::string> key = text_member(entry, "key");
    if (!key) {
      continue;
    }
    if (const std::optional<std::string> value = text_member(entry, "value")) {
      values[*key] = *value;
    } else {
      // The key exists but was reported without a value, so an older value must not outlive it.
      values.erase(*key);
    }
  }
}

std::string RecordBook::identity(int connection) const {
  const auto found = _identities.find(connection);
  return found != _identities.end() ? found->second : std::string();
}

// The two sources can disagree. After transaction 7 on connector 1 is stopped, running_transaction
// gives none, yet this stays true while the connector's last status is "Charging", until another
// StatusNotification replaces it.
bool RecordBook::transaction_running(const std::string& identity, std::int64_t connector) const {
  if (running_transaction(identity, connector)) {
    return true;
  }
  const auto statuses = _statuses.find(identity);
  if (statuses == _statuses.end()) {
    return false;
  }
  const auto status = statuses->second.find(connector);
  return status != statuses->second.end() &&
         (status->second == "Charging" || status->second == "SuspendedEV" ||
          status->second == "SuspendedEVSE");
}

std::optional<std::int64_t> RecordBook::running_transaction(const std::string& identity,
                                                            std::int64_t connector) const {
  const auto connectors = _transactions.find(identity);
  if (connectors == _transactions.end()) {
    return std::nullopt;
  }
  const auto found = connectors->second.find(connector);
  return found != connectors->second.end() ? std::optional<std::int64_t>(found->second)
                                           : std::nullopt;
}

std::optional<std::string> RecordBook::configuration(const std::string& identity,
                                                     std::string_view key) const {
  const auto values = _configuration.find(identity);
  if (values == _configuration.end()) {
    return std::nullopt;
  }
  // The map's std::less<> lets a string_view be looked up without building a std::string.
  const auto found = values->second.find(key);
  return found != values->second.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

}  // namespace dcf::sim::central_system
