// The key store plugged into the station's external property interface as the OCPP gateway
// plugs it: the cloud changes keys by their cloud names, reads them in the connectors' reported
// maps, and every change of one of them queues a twin report per connector.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/external_pty/external_pty.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "system/reboot.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16 {
namespace {

using config::ExternalPropertyInterface;
using config::testing::TwinRequests;
using config::testing::World;
using toolbox::Json;

const std::string REQUEST = R"({"class_name": "PatchTwinReportedProperties"})";
const std::vector<std::string> EVERY_CONNECTOR = {"0:" + REQUEST, "1:" + REQUEST};

class ThroughTheExternalInterface : public ::testing::Test {
 protected:
  // Once per process, as the gateway plugs it once (a repeated suite must not subscribe twice).
  static void SetUpTestSuite() {
    static bool plugged = false;
    if (plugged) {
      return;
    }
    plugged = true;
    World& world = World::get();
    OCPPConfigHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
    OCPPConfigHandler& store = OCPPConfigHandler::instance();
    world.epi.set_change_ocpp_key([&store](std::string_view key, const Json& value) {
      store.set_ocpp_config_external(key, value);
    });
    world.epi.set_get_ocpp_reported_keys([&store] { return store.get_ocpp_reported_keys(); });
    ExternalPropertyInterface::set_ocpp_subscribe_reported_keys(
        [&store](config::OcppKeyChangeCallback trigger) {
          store.subscribe_to_reported_keys_change({"twin_report", std::move(trigger)});
        });
  }

  void SetUp() override {
    World::get().reset();
    keys.configure(_ma);
  }

  std::optional<std::string> reboot_reason() const {
    const Json record = World::get().volatile_ri.hget(system::Reboot::_next_reboot_key,
                                                      "no_skip_check", {.conversion = false});
    if (record.is_null()) {
      return std::nullopt;
    }
    return toolbox::parse_json(record.get<std::string>())["reason"].get<std::string>();
  }

  ExternalPropertyInterface& epi = World::get().epi;
  OCPPConfigHandler& keys = OCPPConfigHandler::instance();
  dcf::testing::RecordingMeasurer _ma;
};

TEST_F(ThroughTheExternalInterface, AFreeModeTagByItsCloudNameReachesItsKeyAndTheTwin) {
  TwinRequests requests;
  epi.set("ocpp_freemode_rfid_1", "0012");
  EXPECT_EQ(keys.get_ocpp_configuration_text("OcppFreeModeConnector2"), "0012");
  EXPECT_EQ(requests.take(2), EVERY_CONNECTOR);
  EXPECT_EQ(reboot_reason(), std::nullopt);

  const Json reported = epi.get_reported_properties(1);
  EXPECT_EQ(reported["ocpp_freemode_rfid_1"], "0012");
  EXPECT_EQ(reported["ocpp_freemode"], "false");
}

TEST_F(ThroughTheExternalInterface, ANewAddressAsksForTheReboot) {
  TwinRequests requests;
  epi.set("ocpp_addr", "ws://cs.example.com/ocpp");
  EXPECT_EQ(keys.get_ocpp_configuration_text("URL"), "ws://cs.example.com/ocpp");
  EXPECT_EQ(requests.take(2), EVERY_CONNECTOR);
  EXPECT_EQ(reboot_reason(), "ocpp_conf");
  EXPECT_EQ(epi.get_reported_properties(0)["ocpp_addr"], "ws://cs.example.com/ocpp");
}

TEST_F(ThroughTheExternalInterface,
       ARefusedValueChangesNothingAndAChangeFromTheCentralSystemIsReported) {
  TwinRequests requests;
  epi.set("ocpp_freemode", "yes");
  EXPECT_EQ(keys.get_ocpp_configuration_text("OcppFreeMode"), "false");
  EXPECT_EQ(keys.change_configuration("ID", "1E3"), ConfigurationStatus::reboot_required);
  EXPECT_EQ(requests.take(2), EVERY_CONNECTOR);
  EXPECT_EQ(epi.get_reported_properties(0)["ocpp_id"], "1E3");
  EXPECT_EQ(reboot_reason(), std::nullopt);
}

}  // namespace
}  // namespace dcf::ocpp16
