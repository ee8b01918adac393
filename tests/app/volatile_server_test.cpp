// The whole program while its volatile Redis server restarts or stalls.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/process_stop.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace {

using namespace dcf::testing::station;

constexpr const char* PERSISTENT_SOCK = "/var/run/redis/persistent/redis-server.sock";

class VolatileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    setup.static_cfg =
        dcf::testing::read_file(std::string(DCF_SOURCE_DIR) + "/resources/config_static.cfg");
    ASSERT_FALSE(setup.static_cfg.empty());
    setup.sim_dir = devices.dir();
  }

  dcf::testing::DeviceSimulator devices{{"comm_module", "mfrc522"}};
  StationSetup setup;
};

TEST_F(VolatileServer, ARestartIsNoticedAndTheNextCloudReportFindsTheStaticSet) {
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Switching to state TIdle")) << station.output();
  const std::string volatile_sock = station.inside(VOLATILE_SOCK);
  const std::string count = redis(volatile_sock, {"GET", "static_cfg:INTERNAL.n_connectors"});
  ASSERT_EQ(count, "$1\r\n1\r\n");

  ASSERT_TRUE(station.restart_volatile_server());
  const std::size_t restarted = station.output().size();
  ASSERT_TRUE(station.wait_for_line("ConfigHandler",
                                    "The volatile Redis server came back restarted", restarted))
      << station.output();
  EXPECT_EQ(redis(volatile_sock, {"GET", "static_cfg:INTERNAL.n_connectors"}), count);
  EXPECT_EQ(redis(volatile_sock, {"EXISTS", "dynamic_cfg:OCPP0.max_power"}), ":1\r\n");

  // A reported setting changes: the twin report of the station's connector is queued.
  const std::size_t changed = station.output().size();
  redis(station.inside(PERSISTENT_SOCK),
        {"PUBLISH", "cfg_change",
         R"({"section": "BASIC", "pty": "language", "value": 2, "conn_id": null})"});
  EXPECT_TRUE(
      station.wait_for_line("PatchTwinReportedProperties", "Enqueuing connector 0 twin", changed))
      << station.output();
  const std::string after_restart = station.output().substr(restarted);
  EXPECT_EQ(line_position(after_restart, "", "Could not read the connector count"),
            std::string::npos)
      << after_restart;
  // Noticed once.
  const std::string notice = "The volatile Redis server came back";
  const std::size_t first_end =
      after_restart.find('\n', line_position(after_restart, "ConfigHandler", notice));
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(line_position(after_restart.substr(first_end), "ConfigHandler", notice),
            std::string::npos)
      << after_restart;

  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  EXPECT_EQ(station.wait(), 0) << station.output();
}

TEST_F(VolatileServer, AStalledServerDoesNotHoldTheStopSignal) {
  Station station(setup);
  ASSERT_EQ(station.error(), "");
  ASSERT_TRUE(station.wait_for_line("Evse-0", "Switching to state TIdle")) << station.output();
  ASSERT_TRUE(dcf::testing::stop_process(station.volatile_server_pid()));
  const auto stop_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(dcf::testing::signal_process(station.pid(), SIGTERM), 0);
  const int status = station.wait();
  const auto took = std::chrono::steady_clock::now() - stop_sent;
  dcf::testing::signal_process(station.volatile_server_pid(), SIGCONT);
  EXPECT_LT(took, std::chrono::seconds(10)) << station.output();
  EXPECT_EQ(status, 0) << station.output();
  EXPECT_NE(line_position(station.output(), "", "All processes have stopped"), std::string::npos)
      << station.output();
}

}  // namespace
