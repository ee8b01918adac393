#pragma once

// A 1.6 endpoint with handlers of its own on the in-memory connection pair, and the small
// schemas, shaped like the 1.6 messages, that validate its payloads.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ocpp/v16/charge_point.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/wakeup.hpp"

namespace dcf::ocpp::v16::endpoint_test {

using toolbox::Json;

// A request that no record of the vocabulary describes: the handler sees the snake_case payload
// as it is, and answers with any field dictionary.
struct Probe {
  Json payload;
};
inline Probe request_from_payload(std::type_identity<Probe>, const Json& payload) {
  return Probe{payload};
}
struct ProbeAnswer {
  Json fields;
  Json to_field_dict() const { return fields; }
};

inline const std::string AUTHORIZATION_KEY = "0123456789abcdef0123456789abcdef01234567";

// Handlers that record the request they got (its text form) and answer at once.
class Station : public ChargePoint {
 public:
  Station(boost::asio::any_io_executor loop, std::shared_ptr<Connection> connection)
      : ChargePoint(std::move(loop), "CP-1", std::move(connection)) {
    route_map = create_route_map(*this);
  }

  static RouteTable<Station> routes() {
    RouteTable<Station> table;
    table.on(Action::Reset, &Station::on_reset);
    table.on(Action::RemoteStartTransaction, &Station::on_remote_start);
    table.on(Action::SetChargingProfile, &Station::on_set_charging_profile,
             {.skip_schema_validation = true});
    table.on(Action::ChangeConfiguration, &Station::on_change_configuration);
    table.on(Action::GetDiagnostics, &Station::on_get_diagnostics);
    table.on(Action::GetConfiguration, &Station::on_get_configuration);
    table.on(Action::DataTransfer, &Station::on_data_transfer, {.skip_schema_validation = true});
    table.on(Action::TriggerMessage, &Station::on_trigger_message);
    table.on("Probe", &Station::on_probe, {.skip_schema_validation = true});
    table.after(Action::ClearCache, &Station::after_clear_cache);
    return table;
  }

  std::size_t queued_answers() const { return _response_queue.size(); }

  std::vector<std::string> received;  // the text form of each request a handler got

 protected:
  call_result::ResetPayload on_reset(const call::ResetPayload& request) {
    received.push_back(request.repr());
    return call_result::ResetPayload("Accepted");
  }

  call_result::RemoteStartTransactionPayload on_remote_start(
      call::RemoteStartTransactionPayload request) {
    received.push_back(request.repr());
    if (request.id_tag == "refused") {
      throw PropertyConstraintViolationError("Unknown tag", Json{{"tag", "refused"}});
    }
    if (request.id_tag == "crash") {
      throw std::runtime_error("the handler broke");
    }
    return call_result::RemoteStartTransactionPayload("Accepted");
  }

  call_result::SetChargingProfilePayload on_set_charging_profile(
      const call::SetChargingProfilePayload& request) {
    received.push_back(request.repr());
    return call_result::SetChargingProfilePayload("Accepted");
  }

  call_result::ChangeConfigurationPayload on_change_configuration(
      const call::ChangeConfigurationPayload& request) {
    received.push_back(request.repr());
    return call_result::ChangeConfigurationPayload("Accepted");
  }

  // A location ending in "/long" gets a file name one character longer than its schema allows.
  call_result::GetDiagnosticsPayload on_get_diagnostics(
      const call::GetDiagnosticsPayload& request) {
    received.push_back(request.repr());
    const bool too_long = request.location.ends_with("/long");
    return call_result::GetDiagnosticsPayload(too_long ? std::string(256, 'n') : "diag.zip");
  }

  // Every key asked for, with its value when it has one.
  call_result::GetConfigurationPayload on_get_configuration(
      const call::GetConfigurationPayload& request) {
    received.push_back(request.repr());
    Json keys = Json::array();
    for (const auto& key : request.key.value_or(Json::array())) {
      const std::string name = key.get<std::string>();
      const std::optional<std::string> value =
          name == "AuthorizationKey" ? std::optional(AUTHORIZATION_KEY) : std::nullopt;
      keys.push_back(KeyValue(name, false, value).to_field_dict());
    }
    return call_result::GetConfigurationPayload(keys);
  }

  call_result::DataTransferPayload on_data_transfer(const call::DataTransferPayload& request) {
    received.push_back(request.repr());
    return call_result::DataTransferPayload("Accepted", request.data);
  }

  call_result::TriggerMessagePayload on_trigger_message(
      const call::TriggerMessagePayload& request) {
    received.push_back(request.repr());
    return call_result::TriggerMessagePayload("Accepted");
  }

  // Answers with what the request carries under "answer".
  ProbeAnswer on_probe(const Probe& request) {
    received.push_back(toolbox::dump_json_compact(request.payload));
    return ProbeAnswer{request.payload.value("answer", Json::object())};
  }

  void after_clear_cache(const call::ClearCachePayload&) { received.push_back("after ClearCache"); }
};

// A lock for handlers and hooks that must wait until a test lets them go on.
struct Gate {
  bool open = true;
  toolbox::Wakeup changed;

  boost::asio::awaitable<void> pass() {
    while (!open) {
      co_await changed.wait(std::chrono::steady_clock::time_point::max());
    }
  }
  void set(bool opened) {
    open = opened;
    changed.notify();
  }
};

// Each test reads the schemas below a fresh root, with no validator kept from before.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Hands one text to route_message and gives back what the peer received for it.
  template <class S>
  std::vector<std::string> route(S& station, const std::string& text) {
    dcf::testing::run_task(loop, station.route_message(text));
    return pair.peer()->take_pending();
  }

  boost::asio::io_context loop;
  dcf::testing::ConnectionPair pair;
  dcf::testing::TempDir root{"ocpp_schemas"};
};

}  // namespace dcf::ocpp::v16::endpoint_test
