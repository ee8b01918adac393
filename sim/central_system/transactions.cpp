#include "sim/central_system/transactions.hpp"

#include <algorithm>

namespace dcf::sim::central_system {
namespace {

// What makes two StartTransaction requests copies of one: the charge point, the connector, the
// id tag, the meter start, the timestamp and the reservation, as written.
std::string content_key(const std::string& identity, const Json& request) {
  Json key = Json::array({identity});
  for (const char* member : {"connectorId", "idTag", "meterStart", "timestamp", "reservationId"}) {
    key.push_back(request.contains(member) ? request[member] : Json("<absent>"));
  }
  return toolbox::dump_json_compact(key);
}

std::optional<std::int64_t> integer_member(const Json& object, const char* name) {
  if (object.is_object() && object.contains(name) &&
      (object[name].is_number_integer() || object[name].is_number_unsigned())) {
    return object[name].get<std::int64_t>();
  }
  return std::nullopt;
}

Json member_or_null(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) ? object[name] : Json(nullptr);
}

}  // namespace

void TransactionBook::set_base(std::int64_t base) {
  _next_id = std::max(_next_id, base);
}

std::int64_t TransactionBook::id_for_start(const std::string& identity, const Json& request) {
  // A request without the members that tell a start apart is no copy of anything.
  for (const char* member : {"connectorId", "idTag", "meterStart", "timestamp"}) {
    if (!request.is_object() || !request.contains(member)) {
      return _next_id++;
    }
  }
  const auto copy = _by_content.find(content_key(identity, request));
  if (copy != _by_content.end()) {
    return copy->second;
  }
  return _next_id++;
}

void TransactionBook::started(int connection, const std::string& identity, const Json& request,
                              const Json& answer) {
  const std::optional<std::int64_t> id = integer_member(answer, "transactionId");
  if (!id) {
    return;  // an answer without an id starts nothing here
  }
  _next_id = std::max(_next_id, *id + 1);
  _last_given[identity] = *id;
  const std::string key = content_key(identity, request);
  const auto known = _transactions.find(*id);
  if (known != _transactions.end() && known->second.content_key == key) {
    Json fields = Json::object();
    fields["state"] = "resent";
    fields["id"] = *id;
    fields["starts"] = ++known->second.starts;
    _record.write(connection, "transaction", fields);
    return;
  }
  Transaction& transaction = _transactions[*id];
  transaction = Transaction{};
  transaction.identity = identity;
  transaction.start = request;
  transaction.content_key = key;
  const Json info = member_or_null(answer, "idTagInfo");
  const Json status = member_or_null(info, "status");
  transaction.status = status.is_string() ? status.get<std::string>() : "";
  _by_content[key] = *id;
  Json fields = Json::object();
  fields["state"] = "started";
  fields["id"] = *id;
  fields["identity"] = identity;
  fields["connector"] = member_or_null(request, "connectorId");
  fields["id_tag"] = member_or_null(request, "idTag");
  fields["meter_start"] = member_or_null(request, "meterStart");
  fields["start_time"] = member_or_null(request, "timestamp");
  fields["reservation_id"] = member_or_null(request, "reservationId");
  fields["status"] = status;
  _record.write(connection, "transaction", fields);
}

void TransactionBook::meter_values(const Json& request) {
  const std::optional<std::int64_t> id = integer_member(request, "transactionId");
  if (!id) {
    return;
  }
  const auto known = _transactions.find(*id);
  if (known != _transactions.end()) {
    known->second.meter_values.push_back(request);
  }
}

void TransactionBook::stopped(int connection, const Json& request,
                              const std::optional<std::string>& refused) {
  if (refused) {
    Json fields = Json::object();
    fields["state"] = "refused";
    fields["id"] = member_or_null(request, "transactionId");
    fields["error_code"] = *refused;
    fields["meter_stop"] = member_or_null(request, "meterStop");
    _record.write(connection, "transaction", fields);
    return;
  }
  Json fields = Json::object();
  fields["state"] = "stopped";
  fields["id"] = member_or_null(request, "transactionId");
  const std::optional<std::int64_t> id = integer_member(request, "transactionId");
  const auto known = id ? _transactions.find(*id) : _transactions.end();
  fields["given"] = known != _transactions.end();
  if (known != _transactions.end()) {
    const Transaction& transaction = known->second;
    fields["identity"] = transaction.identity;
    fields["connector"] = member_or_null(transaction.start, "connectorId");
    fields["id_tag"] = member_or_null(transaction.start, "idTag");
    fields["meter_start"] = member_or_null(transaction.start, "meterStart");
    fields["start_time"] = member_or_null(transaction.start, "timestamp");
    fields["reservation_id"] = member_or_null(transaction.start, "reservationId");
  }
  fields["meter_stop"] = member_or_null(request, "meterStop");
  fields["stop_time"] = member_or_null(request, "timestamp");
  fields["reason"] = member_or_null(request, "reason");
  fields["stop_id_tag"] = member_or_null(request, "idTag");
  fields["transaction_data"] = member_or_null(request, "transactionData");
  if (known != _transactions.end()) {
    fields["meter_values"] = known->second.meter_values;
    fields["starts"] = known->second.starts;
    fields["stops"] = ++known->second.stops;
  } else {
    fields["meter_values"] = Json::array();
    fields["starts"] = 0;
    fields["stops"] = id ? ++_unknown_stops[*id] : 1;
  }
  _record.write(connection, "transaction", fields);
}

std::optional<std::int64_t> TransactionBook::last_given(const std::string& identity) const {
  const auto found = _last_given.find(identity);
  if (found == _last_given.end()) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace dcf::sim::central_system
