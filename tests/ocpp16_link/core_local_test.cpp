// Transactions started and stopped at the station, through the real charge point against the
// scripted central system: card reads announced on "rfid:tags" as the card reader announces them,
// and car announcements published on "OCPP:BROADCAST" by a forked child as a charging process
// publishes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/handlers/broadcast_handler.hpp"
#include "tests/fixtures/forked_tasks.hpp"
#include "tests/ocpp16_link/wired_station_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::wait_until;
using S = ConnectorState;

class CoreLocalTest : public WiredStationTest {
 protected:
  // The car announcements of the tests, as a charging process publishes them.
  enum Announcement : std::size_t {
    EV_1_AT_THE_STATION,
    EVCC2_ON_1,
    CAR_1_LEAVES,
    IDLE_ON_1,
    MALFORMED
  };

  // Forks the announcing child, standing in for a charging process: before the charge point runs,
  // since the link's loop thread takes no part in the fork gate.
  void make_announcer() {
    announcer.emplace(std::vector<std::function<void()>>{
        [] { OCPPAdapter::instance().car_connected(0, "EV-1"); },
        [] { OCPPAdapter::instance().car_connected(1, "EVCC2"); },
        [] { OCPPAdapter::instance().car_disconnected(1); },
        [] { OCPPAdapter::instance().car_connected(1, "IDLE"); },
        [] {
          BroadcastHandler::instance().broadcast_message(
              {BroadcastMessageType::car_connected, toolbox::Json::object()});
        },
    });
  }
  void announce(Announcement announcement) { ASSERT_TRUE(announcer->run(announcement)); }

  // Lines of the profile at info level that begin with `prefix`.
  int info_lines_starting(const std::string& prefix) const {
    int count = 0;
    for (const std::string& line : core_lines(log::INFO)) {
      count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }

  // Returns once the car listener has handled every earlier announcement: a harmless one (free
  // mode and AutoCharge off) has reached its handler.
  void car_listener_idle() {
    put("OcppFreeMode", "false");
    put("AutoCharge", "false");
    announce(IDLE_ON_1);
    ASSERT_TRUE(wait_until([&] {
      for (const std::string& line : adapter_log.messages()) {
        if (line.starts_with("handle_car_connected| msg: ") &&
            line.find("IDLE") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    // The listener takes its announcements in turn: once a malformed one after it is dropped,
    // the idle car's has been handled with the settings above.
    announce(MALFORMED);
    ASSERT_TRUE(wait_until([&] {
      for (const std::string& line : adapter_log.messages()) {
        if (line.starts_with("handle_car_connected| dropped a malformed announcement")) {
          return true;
        }
      }
      return false;
    }));
  }

  std::optional<dcf::testing::ForkedTasks> announcer;

  bool called(const std::vector<AdapterCall>& calls) const {
    if (wait_until([&] { return charger_calls() == calls; })) {
      return true;
    }
    for (const AdapterCall& call : charger_calls()) {
      ADD_FAILURE() << "charger call: " << call.name << " " << call.args.dump();
    }
    return false;
  }

  // The connector charges; true once its StartTransaction (the `count`th) has been answered and
  // the cached transaction holds the id.
  bool charges(std::int64_t conn_id, std::size_t count) {
    ca.set_state(conn_id, S::charging);
    return wait_received("StartTransaction", count) &&
           wait_until([&] { return cp->tc->get_transaction_id(conn_id).has_value(); });
  }

  dcf::testing::LogCapture adapter_log{"OCPPAdapter"};
};

TEST_F(CoreLocalTest, CardReads) {
  ASSERT_TRUE(started());
  {
    SCOPED_TRACE("reads without a text tag are logged and ignored");
    present_card(Json{{"registered", false}, {"local", false}});
    present_card(Json{{"tag_id", 5}, {"registered", false}, {"local", false}});
    ASSERT_TRUE(wait_until([&] { return info_lines_starting("local_rfid_read| msg: ") == 2; }));
    EXPECT_TRUE(core_log.contains(
        log::INFO, "local_rfid_read| msg: {'tag_id': 5, 'registered': False, 'local': False}"));
    EXPECT_TRUE(charger_calls().empty());
  }
  {
    SCOPED_TRACE("the owner's card stops its transaction: the charger first");
    reset();
    cp->tc->add_transaction(2, 12, "CARD-1", false);
    ca.clear_calls();
    present_card(card("CARD-1"));
    ASSERT_TRUE(wait_received("StopTransaction", 1));
    EXPECT_EQ(charger_calls(), std::vector<AdapterCall>{stop_call(2, "CARD-1")});
    const Json stop = received("StopTransaction").back();
    EXPECT_EQ(stop["transactionId"], 12);
    EXPECT_EQ(stop["reason"], "Local");
    EXPECT_TRUE(core_log.contains(log::INFO, "_local_stop_transaction| id_tag: CARD-1"));
    EXPECT_TRUE(received("Authorize").empty());
    EXPECT_FALSE(cp->tc->has_active_transaction(2));
  }
  {
    SCOPED_TRACE("a refused card starts nothing");
    reset();
    refuse_authorisation();
    core_log.clear();
    ca.clear_calls();
    present_card(card("CARD-BAD"));
    ASSERT_TRUE(wait_until([&] { return core_lines(log::WARNING).size() == 2; }));
    EXPECT_EQ(core_lines(log::WARNING),
              (std::vector<std::string>{
                  "_get_suitable_connectors| authorization rejected for id_tag: CARD-BAD",
                  "_local_start_transaction_async| no suitable connectors"}));
    EXPECT_EQ(ca.calls_of("show_invalid_card").size(), 1U);
    EXPECT_TRUE(charger_calls().empty());
  }
  {
    SCOPED_TRACE("an accepted card: the first suitable connector is started, both are watched");
    reset();
    ca.clear_calls();
    present_card(card("CARD-2"));
    ASSERT_TRUE(called({start_call(1, "CARD-2")}));
    ASSERT_TRUE(charges(2, 1));
    EXPECT_EQ(received("StartTransaction").back()["connectorId"], 2);
    EXPECT_EQ(received("StartTransaction").back()["idTag"], "CARD-2");
    EXPECT_EQ(received("Authorize").back()["idTag"], "CARD-2");
  }
  {
    SCOPED_TRACE("a car waits on connector 2, none on 1: the card starts connector 2");
    reset();
    ca.set_state(2, S::connected);
    ca.set_car_waiting(2, true);
    ca.clear_calls();
    present_card(card("CARD-4"));
    ASSERT_TRUE(called({start_call(2, "CARD-4")}));
    ASSERT_TRUE(charges(2, 2));
    EXPECT_EQ(received("StartTransaction").back()["connectorId"], 2);
  }
  {
    SCOPED_TRACE("the same card twice while its start waits: the second stops it");
    reset();
    core_log.clear();
    ca.clear_calls();
    present_card(card("CARD-3"));
    ASSERT_TRUE(called({start_call(1, "CARD-3")}));
    present_card(card("CARD-3"));
    // The reader's thread delivers the second read once the first operation has ended.
    EXPECT_EQ(info_lines_starting("local_rfid_read| msg: {'tag_id': 'CARD-3'"), 1);
    ASSERT_TRUE(charges(1, 3));
    ASSERT_TRUE(wait_received("StopTransaction", 2));
    EXPECT_EQ(charger_calls(),
              (std::vector<AdapterCall>{start_call(1, "CARD-3"), stop_call(1, "CARD-3")}));
    const Json start = received("StartTransaction").back();
    EXPECT_EQ(start["connectorId"], 1);
    EXPECT_EQ(received("StopTransaction").back()["reason"], "Local");
    EXPECT_EQ(info_lines_starting("local_rfid_read| msg: {'tag_id': 'CARD-3'"), 2);
  }
}

TEST_F(CoreLocalTest, CarEvents) {
  make_announcer();
  ASSERT_TRUE(started());
  {
    SCOPED_TRACE("free mode starts without authorisation, even for a tag blocked in the list");
    reset();
    put("OcppFreeMode", "true");
    put("AutoCharge", "false");
    put("OcppFreeModeConnector1", "FREE-1");
    cp->local_auth_list_mgmt->local_list_manager->set_local_list(
        1, {AuthorizationData("FREE-1", Nested<IdTagInfo>(Json{{"status", "Blocked"}}))},
        UpdateType::full);
    ca.clear_calls();
    announce(EV_1_AT_THE_STATION);
    ASSERT_TRUE(called({start_call(1, "FREE-1")}));
    ASSERT_TRUE(charges(1, 1));
    EXPECT_EQ(received("StartTransaction").back()["idTag"], "FREE-1");
    EXPECT_TRUE(core_log.contains(log::INFO, "free_mode_start_transaction| conn_id: 1"));
    EXPECT_TRUE(received("Authorize").empty());
  }
  {
    SCOPED_TRACE("an AutoCharge tag goes through the authorisation chain");
    car_listener_idle();
    put("AutoCharge", "true");
    put("AutoChargePrefix", "AC-");
    ca.clear_calls();
    announce(EVCC2_ON_1);
    ASSERT_TRUE(called({start_call(2, "AC-EVCC2")}));
    EXPECT_EQ(received("Authorize").back()["idTag"], "AC-EVCC2");
    ASSERT_TRUE(charges(2, 2));
    EXPECT_EQ(received("StartTransaction").back()["idTag"], "AC-EVCC2");
  }
  {
    SCOPED_TRACE("a leaving car stops its transaction");
    ca.clear_calls();
    announce(CAR_1_LEAVES);
    ASSERT_TRUE(wait_received("StopTransaction", 1));
    EXPECT_EQ(charger_calls(), std::vector<AdapterCall>{stop_call(2, "AC-EVCC2")});
    EXPECT_EQ(received("StopTransaction").back()["reason"], "Local");
    EXPECT_EQ(received("StopTransaction").back()["idTag"], "AC-EVCC2");
    EXPECT_TRUE(cp->tc->has_active_transaction(1));
  }
}

TEST_F(CoreLocalTest, EntriesOnTheLoopReturnAtOnceAndWithoutALoopDropTheirWork) {
  ASSERT_TRUE(started());
  reset();
  cp->tc->add_transaction(2, 12, "CARD-9", false);
  ca.clear_calls();
  core_log.clear();
  // On the loop's own thread the stop is only started: nothing of it has run on return.
  const std::size_t calls_on_return = on_loop([&] {
    cp->core->local_stop_transaction(std::string("CARD-9"));
    cp->core->local_stop_transaction(std::string("NOBODY"));
    return charger_calls().size() + core_lines(log::WARNING).size();
  });
  EXPECT_EQ(calls_on_return, 0U);
  ASSERT_TRUE(wait_received("StopTransaction", 1));
  EXPECT_EQ(charger_calls(), std::vector<AdapterCall>{stop_call(2, "CARD-9")});
  // A tag that owns nothing (any more) is logged and nothing is stopped.
  ASSERT_TRUE(wait_until([&] { return !core_lines(log::WARNING).empty(); }));
  EXPECT_EQ(core_lines(log::WARNING),
            std::vector<std::string>{
                "local_stop_transaction_async| no cached transaction for id_tag: NOBODY"});

  // Without a running OCPP loop a card read is logged and dropped.
  OCPPAdapter::instance().set_ocpp_event_loop(nullptr);
  ca.clear_calls();
  EXPECT_TRUE(ca.read_card(card("CARD-10")));
  EXPECT_EQ(core_lines(log::ERROR),
            std::vector<std::string>{"_local_start_transaction| no running OCPP loop, dropped"});
  EXPECT_TRUE(charger_calls().empty());
  EXPECT_TRUE(received("Authorize").empty());
}

// Card reads and car announcements on their own threads while the central system starts and
// stops remotely: every start and every stop is carried out once.
TEST_F(CoreLocalTest, StationAndCentralSystemAtOnce) {
  ASSERT_TRUE(started());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reset();
    ca.clear_calls();
    const std::string card_tag = "CARD-R" + std::to_string(round);
    const std::string remote_tag = "REMOTE-R" + std::to_string(round);
    const std::size_t starts = received("StartTransaction").size();
    const std::size_t stops = received("StopTransaction").size();

    // A card on connector 1 and a remote start on connector 2 at the same time.
    std::thread reader([&] { present_card(card(card_tag)); });
    const std::string answer =
        cs.call("RemoteStartTransaction", Json{{"connectorId", 2}, {"idTag", remote_tag}});
    reader.join();
    EXPECT_NE(answer.find(R"({"status":"Accepted"})"), std::string::npos) << answer;
    ASSERT_TRUE(wait_until([&] { return ca.calls_of("start_transaction").size() == 2; }));
    ASSERT_TRUE(charges(1, starts + 1));
    ASSERT_TRUE(charges(2, starts + 2));
    const std::optional<std::int64_t> remote_id = cp->tc->get_transaction_id(2);
    ASSERT_TRUE(remote_id);

    // The card stops its transaction while the car on connector 2 leaves and the central
    // system stops the same transaction remotely.
    std::thread stopper([&] { present_card(card(card_tag)); });
    // Announced from this process: a fork now would wait for the busy reader's thread.
    std::thread leaver([] { OCPPAdapter::instance().car_disconnected(1); });
    const std::string stop = cs.call("RemoteStopTransaction", Json{{"transactionId", *remote_id}});
    stopper.join();
    leaver.join();
    ASSERT_TRUE(wait_received("StopTransaction", stops + 2));
    ASSERT_TRUE(wait_until(
        [&] { return !cp->tc->has_active_transaction(1) && !cp->tc->has_active_transaction(2); }));
    // Whatever stopped connector 2 first, its transaction was reported once.
    std::vector<std::string> stopped;
    const std::vector<Json> all_stops = received("StopTransaction");
    for (std::size_t i = stops; i < all_stops.size(); ++i) {
      stopped.push_back(all_stops[i]["idTag"].get<std::string>());
    }
    std::sort(stopped.begin(), stopped.end());
    EXPECT_EQ(stopped, (std::vector<std::string>{card_tag, remote_tag}));
    EXPECT_EQ(received("StartTransaction").size(), starts + 2);
  }
}

}  // namespace
}  // namespace dcf::ocpp16::testing
