// The gateway in the world of the Redis pair: its answers before and after it has a charge point,
// and the car announcements that a forked charging process publishes, as the listening threads
// handle them (read through the handlers' debug lines).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/broadcast_handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16 {
namespace {

using dcf::testing::LogCapture;
using ocpp::v16::UnitOfMeasure;
using namespace std::chrono_literals;

// The lines of one handler ("handle_car_connected|" or "handle_car_disconnected|"), in order.
std::vector<std::string> lines_of(const LogCapture& log, const std::string& handler) {
  std::vector<std::string> lines;
  for (const std::string& line : log.messages()) {
    if (line.starts_with(handler + "| ")) {
      lines.push_back(line);
    }
  }
  return lines;
}

class OcppAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::World::get().reset();
    OCPPConfigHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
    BroadcastHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
    gateway().set_ocpp_event_loop(nullptr);
    gateway().configure_adapter(nullptr);
  }

  void TearDown() override {
    gateway().configure_adapter(nullptr);
    gateway().set_ocpp_event_loop(nullptr);
  }

  static OCPPAdapter& gateway() { return OCPPAdapter::instance(); }

  ChargePoint& charge_point() {
    if (!cp) {
      cp = std::make_unique<ChargePoint>(loop.get_executor(),
                                         dcf::testing::RedisPair::get().persistent_socket(), ca, ma,
                                         ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
    }
    return *cp;
  }

  // Hands the charge point to the gateway and waits until both listeners have subscribed.
  void configure() {
    gateway().configure_adapter(&charge_point());
    const redis_utils::RedisInterface persistent(
        dcf::testing::RedisPair::get().persistent_socket());
    ASSERT_TRUE(dcf::testing::wait_until([&] {
      const toolbox::Json reply = persistent.client().execute_command(
          {"PUBSUB", "NUMSUB", std::string(REDIS_BROADCAST_CHANNEL)});
      return reply.is_array() && reply.size() == 2 && reply[1] == 2;
    }));
  }

  // Publishes from a forked child as a charging process does.
  static void from_child(const std::function<void()>& publish) {
    ASSERT_EQ(dcf::testing::run_in_child([&] {
                publish();
                return 0;
              }),
              0);
  }

  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  dcf::testing::RecordingMeasurer ma;
  std::unique_ptr<ChargePoint> cp;
};

TEST_F(OcppAdapterTest, WithoutAChargePointOrLoopItAnswersAsDocumented) {
  try {
    gateway().get_smart_charging_limits(UnitOfMeasure::w);
    FAIL() << "no error";
  } catch (const NoSmartChargingLimits& e) {
    EXPECT_STREQ(e.what(), "Chargepoint is not set.");
  }
  EXPECT_EQ(gateway().get_central_station_connectivity(), false);
  EXPECT_TRUE(gateway().get_ocpp_configuration("HeartbeatInterval").is_null());

  configure();
  EXPECT_EQ(gateway().get_ocpp_configuration("HeartbeatInterval"), 60);
  try {
    gateway().charge_stopped(1);  // a charge point, but no loop
    FAIL() << "no error";
  } catch (const OCPPEventLoopNotSet& e) {
    EXPECT_STREQ(e.what(), "Event loop is not set.");
  }
  try {
    gateway().get_smart_charging_limits(UnitOfMeasure::w);  // nothing limits yet
    FAIL() << "no error";
  } catch (const NoSmartChargingLimits& e) {
    EXPECT_STREQ(e.what(), "No smart charging limits found.");
  }

  auto ocpp_loop = std::make_shared<OcppLoop>(loop);
  gateway().set_ocpp_event_loop(ocpp_loop);
  gateway().charge_stopped(1);
  EXPECT_EQ(loop.run(), 2u);  // the hand-over, then the stop as a task of the loop
  ocpp_loop->close();
  EXPECT_THROW(gateway().charge_stopped(1), dcf::RuntimeError);
}

TEST_F(OcppAdapterTest, TheStoredProfilesReachTheStationAsLimits) {
  configure();
  charge_point().smart_charging->profiles()._add_charging_profile(
      0, SmartChargingProfilesHandler::deserialize_charging_profile(toolbox::parse_json(
             R"({"charging_profile_id": 1, "stack_level": 0,
                 "charging_profile_purpose": "ChargePointMaxProfile",
                 "charging_profile_kind": "Absolute", "charging_schedule": {
                   "charging_rate_unit": "A", "start_schedule": "2024-01-01T00:00:00Z",
                   "charging_schedule_period": [{"start_period": 0, "limit": 32.5}]}})")));
  EXPECT_EQ(gateway().get_smart_charging_limits(UnitOfMeasure::w),
            (SmartChargingLimits{22425, std::nullopt, std::nullopt}));
  EXPECT_EQ(gateway().get_smart_charging_limits(UnitOfMeasure::a),
            (SmartChargingLimits{32, std::nullopt, std::nullopt}));
}

TEST(SmartChargingLimits, OnlyAListWithAValueComesBack) {
  using Limits = std::optional<SmartChargingLimits>;
  for (const Limits& none : {Limits(), Limits(SmartChargingLimits{}),
                             Limits(SmartChargingLimits{std::nullopt, std::nullopt})}) {
    EXPECT_THROW(check_smart_charging_limits(none), NoSmartChargingLimits);
  }
  const SmartChargingLimits one = {std::nullopt, 11000.0, std::nullopt};
  EXPECT_EQ(check_smart_charging_limits(one), one);
}

TEST_F(OcppAdapterTest, CarArrivalsFollowTheFreeModeAndAutoChargeKeys) {
  struct Row {
    const char* name;
    bool free_mode;
    bool auto_charge;
    std::vector<std::string> after_the_two_lines;
  };
  const std::vector<Row> rows = {
      {"both keys off", false, false, {}},
      {"free mode", true, false, {"handle_car_connected| starting free mode for: 1"}},
      {"auto charge",
       false,
       true,
       {"handle_car_connected| starting auto charge for connector: 1 - auto_charge_id: VID:EV-9"}},
      {"both keys",
       true,
       true,
       {"handle_car_connected| starting free mode for: 1",
        "handle_car_connected| starting auto charge for connector: 1 - auto_charge_id: VID:EV-9"}},
  };
  configure();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OCPPConfigHandler& keys = *charge_point().ocpp_ch;
    keys._set_ocpp_key("OcppFreeMode", row.free_mode ? "true" : "false");
    keys._set_ocpp_key("AutoCharge", row.auto_charge ? "true" : "false");
    keys._set_ocpp_key("OcppFreeModeConnector1", "12345");
    LogCapture log("OCPPAdapter");
    from_child([] { OCPPAdapter::instance().car_connected(0, "EV-9"); });
    std::vector<std::string> expected = {
        "handle_car_connected| msg: {'type': 'car_connected', 'data': {'conn_id': 0, "
        "'evcc_id': 'EV-9'}}",
        "handle_car_connected| conn_id: 0, evcc_id: EV-9, ocpp_chargepoint: <ChargePoint id=''>"};
    expected.insert(expected.end(), row.after_the_two_lines.begin(), row.after_the_two_lines.end());
    ASSERT_TRUE(dcf::testing::wait_until(
        [&] { return lines_of(log, "handle_car_connected").size() >= expected.size(); }));
    std::this_thread::sleep_for(50ms);  // room for a line too many to show
    EXPECT_EQ(lines_of(log, "handle_car_connected"), expected);
    EXPECT_EQ(lines_of(log, "handle_car_disconnected"), std::vector<std::string>{});
  }
}

TEST_F(OcppAdapterTest, CarDeparturesStopTheConnectorsOwnTransaction) {
  configure();
  charge_point().tc->add_transaction(2, 7, "TAG-7", false);
  struct Row {
    const char* name;
    int conn_id;
    std::optional<std::string> stop_line;
  };
  const std::vector<Row> rows = {
      {"no cached transaction", 0, std::nullopt},
      {"its cached transaction", 1,
       "handle_car_disconnected| stopping transaction for: 2 with id_tag: TAG-7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log("OCPPAdapter");
    from_child([&] { OCPPAdapter::instance().car_disconnected(row.conn_id); });
    const std::size_t count = row.stop_line ? 4 : 3;
    ASSERT_TRUE(dcf::testing::wait_until(
        [&] { return lines_of(log, "handle_car_disconnected").size() >= count; }));
    std::this_thread::sleep_for(50ms);
    const std::vector<std::string> lines = lines_of(log, "handle_car_disconnected");
    ASSERT_EQ(lines.size(), count);
    const std::string msg =
        "{'type': 'car_disconnected', 'data': {'conn_id': " + std::to_string(row.conn_id) + "}}";
    EXPECT_EQ(lines[0], "handle_car_disconnected| msg: " + msg);
    EXPECT_EQ(lines[1], "handle_car_disconnected| conn_id: " + std::to_string(row.conn_id + 1) +
                            ", ocpp_chargepoint: <ChargePoint id=''>");
    EXPECT_TRUE(lines[2].starts_with("handle_car_disconnected| cached_transactions: {'2': "))
        << lines[2];
    if (row.stop_line) {
      EXPECT_EQ(lines[3], *row.stop_line);
    }
    // The other handler logs the message it does not take, and nothing more.
    EXPECT_EQ(lines_of(log, "handle_car_connected"),
              std::vector<std::string>{"handle_car_connected| msg: " + msg});
  }
}

TEST_F(OcppAdapterTest, AMalformedAnnouncementIsDroppedAndTheNextHandled) {
  configure();
  LogCapture log("OCPPAdapter");
  from_child([] {
    const redis_utils::RedisInterface ri(BroadcastHandler::persistent_sock());
    for (const char* text : {"not a record", R"({"type": "car_connected"})",
                             R"({"type": "car_connected", "data": {"conn_id": "one"}})",
                             R"({"type": "car_disconnected", "data": {"conn_id": 0.5}})"}) {
      ri.publish(REDIS_BROADCAST_CHANNEL, toolbox::Json(text));
    }
    OCPPAdapter::instance().car_connected(1, "EV-2");
  });
  // The two handlers read the announcements side by side: the one of departures reports its
  // malformed one (the last of its kind) in its own time.
  ASSERT_TRUE(dcf::testing::wait_until([&] {
    bool arrival = false;
    bool departure = false;
    for (const std::string& line : log.messages()) {
      arrival = arrival || line.starts_with("handle_car_connected| conn_id: 1, evcc_id: EV-2");
      departure = departure || line.starts_with("handle_car_disconnected| dropped");
    }
    return arrival && departure;
  }));
  // Each handler's errors in order.
  std::vector<std::string> connected_errors;
  std::vector<std::string> disconnected_errors;
  for (const LogCapture::Line& line : log.lines()) {
    if (line.level == log::ERROR) {
      (line.message.starts_with("handle_car_connected|") ? connected_errors : disconnected_errors)
          .push_back(line.message);
    }
  }
  EXPECT_EQ(connected_errors,
            (std::vector<std::string>{
                "handle_car_connected| dropped a malformed announcement: 'not a record'",
                "handle_car_connected| dropped a malformed announcement: {'type': "
                "'car_connected'}",
                "handle_car_connected| dropped a malformed announcement: {'type': "
                "'car_connected', 'data': {'conn_id': 'one'}}"}));
  EXPECT_EQ(disconnected_errors,
            (std::vector<std::string>{"handle_car_disconnected| dropped a malformed announcement: "
                                      "{'type': 'car_disconnected', 'data': {'conn_id': 0.5}}"}));
}

// The hooks on the real external property interface: a cloud write of an OCPP key reaches the key
// store, and the interface reads it back.
TEST_F(OcppAdapterTest, TheExternalPropertyInterfaceReachesTheKeyStoreThroughTheGateway) {
  config::ExternalPropertyInterface& epi = config::testing::World::get().epi;
  OCPPConfigHandler::instance()._initialize_configuration();
  gateway().give_hooks_to(epi);
  epi.set("ocpp_freemode_rfid_1", "0042");
  EXPECT_EQ(OCPPConfigHandler::instance().get_ocpp_configuration_text("OcppFreeModeConnector2"),
            "0042");
  EXPECT_EQ(epi.get_reported_properties(0)["ocpp_freemode_rfid_1"], "0042");
}

}  // namespace
}  // namespace dcf::ocpp16
