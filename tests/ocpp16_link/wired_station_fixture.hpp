#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {

using dcf::testing::AdapterCall;

// The charge point registered with the scripted central system and sending its queued calls,
// wired to the rest of the station as the OCPP thread wires it: the gateway holds its loop and
// listens to car announcements on the persistent server, and the charger adapter delivers the
// card reads announced on "rfid:tags" of the volatile server.
// The number of subscribers of a channel of a server, as PUBSUB NUMSUB gives it.
template <class Server>
int subscribers(Server& server, const std::string& channel) {
  const std::string reply = server.command({"PUBSUB", "NUMSUB", channel});
  return std::stoi(reply.substr(reply.rfind(':') + 1));
}

class WiredStationTest : public LinkTest {
 protected:
  static void SetUpTestSuite() {
    BroadcastHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
  }

  // Seconds a start waits for the charge (ConnectionTimeOut) are `connection_timeout`; true once
  // registered.
  bool started(const std::string& connection_timeout = "30") {
    set_keys(cs.url(""), "CP_1");
    put("ConnectionTimeOut", connection_timeout);
    build();
    OCPPAdapter::instance();  // made before any fork, as the supervisor does
    _ocpp_loop = std::make_shared<OcppLoop>(loop.io());
    OCPPAdapter::instance().set_ocpp_event_loop(_ocpp_loop);
    OCPPAdapter::instance().configure_adapter(cp.get());
    ca.listen_for_card_reads(dcf::testing::RedisPair::get().volatile_socket());
    start_link(true);
    return dcf::testing::wait_until([this] { return connection_ok(); }, std::chrono::seconds(20)) &&
           dcf::testing::wait_until([] {
             return subscribers(dcf::testing::RedisPair::get().volatile_server(), "rfid:tags") ==
                        1 &&
                    subscribers(dcf::testing::RedisPair::get().persistent_server(),
                                std::string(REDIS_BROADCAST_CHANNEL)) == 2;
           });
  }

  void TearDown() override {
    // The profile's operations still under way (a StopTransaction awaiting its answer) end
    // before the charge point goes.
    EXPECT_TRUE(dcf::testing::wait_until(
        [this] {
          int calls = 0;
          for (const std::string& line : broker_log.messages()) {
            calls += line.starts_with("process_call| enqueues message: ") ? 1 : 0;
            calls -= line.starts_with("process_call| received response: ") ? 1 : 0;
          }
          return calls == 0;
        },
        std::chrono::seconds(30)));
    OCPPAdapter::instance().configure_adapter(nullptr);
    if (_ocpp_loop) {
      _ocpp_loop->close();
      OCPPAdapter::instance().set_ocpp_event_loop(nullptr);
    }
    LinkTest::TearDown();
  }

  // Both connectors Available and willing, no transaction cached or queued, no reservation.
  void reset() {
    for (const std::int64_t conn_id : {1, 2}) {
      ca.set_state(conn_id, ConnectorState::available);
      ca.set_can_start_charge(conn_id, true);
      ca.set_car_waiting(conn_id, false);
      ca.set_start_result(conn_id, true);
      ca.set_stop_result(conn_id, true);
      ca.set_unlock_result(conn_id, true);
      if (cp->tc->keep_alive_running(conn_id)) {
        cp->tc->remove_transaction(conn_id);
      }
    }
    ca.clear_throws();
    _ri.delete_(std::string(TransactionsCacheHandler::TRANSACTIONS));
    if (_refusing) {
      cs.set_script(Json::object());
      _refusing = false;
    }
    cs.call("CancelReservation", Json{{"reservationId", 7}});
  }

  void reserve(std::int64_t conn_id, const std::string& id_tag) {
    const std::string answer = cs.call("ReserveNow", Json{{"connectorId", conn_id},
                                                          {"expiryDate", "2099-01-01T00:00:00Z"},
                                                          {"idTag", id_tag},
                                                          {"reservationId", 7}});
    ASSERT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
  }

  // The central system refuses every Authorize until the next reset.
  void refuse_authorisation() {
    cs.set_script(Json{{"Authorize", {{"result", {{"idTagInfo", {{"status", "Invalid"}}}}}}}});
    _refusing = true;
  }

  // Publishes a card read as the card reader announces it.
  void present_card(const Json& announcement) const {
    _volatile.publish("rfid:tags", announcement);
  }
  static Json card(const std::string& tag_id) {
    return Json{{"tag_id", tag_id}, {"registered", false}, {"local", false}};
  }

  // The first line of each message of the profile at `level` (an error's own lines follow it).
  std::vector<std::string> core_lines(int level) const {
    std::vector<std::string> found;
    for (const auto& line : core_log.lines()) {
      if (line.level == level) {
        found.push_back(line.message.substr(0, line.message.find('\n')));
      }
    }
    return found;
  }

  // The charger adapter's start, stop and unlock calls, in order.
  std::vector<AdapterCall> charger_calls() const {
    std::vector<AdapterCall> found;
    for (const AdapterCall& call : ca.calls()) {
      if (call.name == "start_transaction" || call.name == "stop_transaction" ||
          call.name == "unlock_connector") {
        found.push_back(call);
      }
    }
    return found;
  }

  // The payloads of the central system's received calls of one action, in order.
  std::vector<Json> received(const std::string& action) const {
    std::vector<Json> payloads;
    for (const Event& in : calls_of(cs.record(), action)) {
      payloads.push_back(toolbox::parse_json(in.line["text"].get<std::string>())[3]);
    }
    return payloads;
  }

  // Waits until `count` calls of `action` have reached the central system.
  bool wait_received(const std::string& action, std::size_t count,
                     std::chrono::milliseconds patience = std::chrono::seconds(20)) const {
    return dcf::testing::wait_until([&] { return received(action).size() >= count; }, patience);
  }

  dcf::testing::ScriptedCentralSystem cs;

 private:
  std::shared_ptr<OcppLoop> _ocpp_loop;
  bool _refusing = false;
};

inline AdapterCall start_call(std::int64_t conn_id, const std::string& id_tag) {
  return {"start_transaction", Json::array({conn_id, id_tag})};
}

inline AdapterCall stop_call(std::int64_t conn_id, const std::string& id_tag) {
  return {"stop_transaction", Json::array({conn_id, id_tag})};
}

}  // namespace dcf::ocpp16::testing
