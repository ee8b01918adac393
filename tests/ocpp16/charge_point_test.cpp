// The charge point as the OCPP thread builds it: its members, the announced profiles, its
// identity, its task list and its TriggerMessage table, on the Redis pair's persistent server.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_store_fixture.hpp"
#include "ocpp16/charge_point.hpp"
#include "tests/fixtures/connection_pair.hpp"

namespace dcf::ocpp16 {
namespace {

namespace asio = boost::asio;
using dcf::testing::run_task;

ChargerData station_data() {
  return {"DC-60", "SN-1", "Faxon", "2.4.1", 2};
}

class ChargePointTest : public testing::ConfigStoreTest {
 protected:
  std::unique_ptr<ChargePoint> build() {
    return std::make_unique<ChargePoint>(loop.get_executor(),
                                         dcf::testing::RedisPair::get().persistent_socket(), ca,
                                         _ma, station_data());
  }

  asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
};

TEST_F(ChargePointTest, AnnouncesTheSixProfilesAndRegistersTheSixTriggers) {
  const auto cp = build();
  EXPECT_EQ(stored("SupportedFeatureProfiles"),
            "Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,"
            "RemoteTrigger");
  EXPECT_EQ(stored("SupportedFeatureProfilesMaxLength"), "6");
  EXPECT_EQ(cp->connection(), nullptr);
  EXPECT_EQ(cp->rdis_sock, dcf::testing::RedisPair::get().persistent_socket());
  EXPECT_EQ(cp->cd, station_data());
  EXPECT_NE(cp->core->meter_values_manager, nullptr);  // made by the Core profile's configure

  struct Registered {
    std::string msg;
    std::string func;
    bool connector_required;
    std::optional<std::int64_t> index_start;
    bool operator==(const Registered&) const = default;
  };
  std::vector<Registered> registered;
  for (const TriggerEntry& entry : cp->remote_trigger->triggers()) {
    registered.push_back({entry.msg, entry.func.name, entry.connector_required, entry.index_start});
    auto target =
        entry.func.fn(entry.connector_required ? std::optional<std::int64_t>(1) : std::nullopt);
    // A Heartbeat waits up to 16 s for an answer through the queue, which no sender drains here
    // (the link tests run it end to end).
    if (entry.msg != "Heartbeat") {
      run_task(loop, std::move(target));
    }
  }
  const std::vector<Registered> expected = {
      {"BootNotification", "core.send_boot_notification", false, std::nullopt},
      {"Heartbeat", "core.send_heartbeat", false, std::nullopt},
      {"StatusNotification", "core.connector_status_manager.trigger_status_notification", true, 0},
      {"MeterValues", "core.meter_values_manager.send_meter_values", true, 1},
      {"DiagnosticsStatusNotification", "firmware_mgmt.trigger_send_diagnostic_status", false,
       std::nullopt},
      {"FirmwareStatusNotification", "firmware_mgmt.trigger_send_firmware_status", false,
       std::nullopt},
  };
  EXPECT_EQ(registered, expected);
}

TEST_F(ChargePointTest, AClassNotImplementedIsLeftOutOfTheAnnouncement) {
  std::vector<ProfileClass> classes = profiles();
  classes[1].is_implemented = [] { return false; };
  EXPECT_EQ(supported_profiles_text(classes),
            "Core,LocalAuthListManagement,Reservation,SmartCharging,RemoteTrigger");
}

TEST_F(ChargePointTest, TheIdentityIsTheStoredTextOfTheKeyId) {
  for (const char* identity : {"", "12345", "0042", "1e3", "null", "CP_1"}) {
    SCOPED_TRACE(identity);
    put("ID", identity);
    const auto cp = build();
    EXPECT_EQ(cp->ocpp_id, identity);
    EXPECT_EQ(cp->id, identity);
  }
}

TEST_F(ChargePointTest, TheTaskListIsMadeAnewAtEveryCall) {
  const auto cp = build();
  const std::vector<std::string> names = {
      "handle_boot_notification", "csms_connection_manager", "listener_loop",
      "outbound_message_loop",    "clean_timed_out_calls",   "heartbeat_loop",
      "status_notification_loop", "firmware_update_checker"};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    for (const OcppTask& task : cp->get_async_ocpp_tasks()) {
      seen.push_back(task.name);
      // Made, not run: the long-lived ones never end by themselves.
      EXPECT_TRUE(task.make().valid()) << task.name;
    }
    EXPECT_EQ(seen, names);
  }
}

TEST_F(ChargePointTest, TheConnectorCountFollowsTheAdapter) {
  const auto cp = build();
  EXPECT_EQ(cp->num_connectors(), 2);
  ca.set_num_connectors(3);
  EXPECT_EQ(cp->num_connectors(), 3);
}

TEST(ChargerData, VersionIsTheFixedOneUnlessItIsNoneOrEmpty) {
  const ChargerData by_name{.model = "DC-60",
                            .serial_number = "SN-1",
                            .vendor = "Faxon",
                            .firmware_version = "2.4.1",
                            .num_connectors = 2};
  EXPECT_EQ(by_name, station_data());
  EXPECT_EQ(by_name.version(), "16.1.0.0");
  const ChargerData without{"DC-60", "SN-1", "Faxon", "2.4.1", 2, std::nullopt};
  EXPECT_EQ(without.version(), "2.4.1");
  EXPECT_NE(without, by_name);
  const ChargerData empty{"DC-60", "SN-1", "Faxon", "2.4.1", 2, ""};
  EXPECT_EQ(empty.version(), "2.4.1");
}

}  // namespace
}  // namespace dcf::ocpp16
