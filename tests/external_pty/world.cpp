#include "tests/external_pty/world.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "error_reporting/crash_report_request.hpp"
#include "error_reporting/handler.hpp"
#include "rfid/handler.hpp"
#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "timer/timer_handler.hpp"
#include "toolbox/n_conns.hpp"
#include "toolbox/spi_lock_manager.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::config::testing {

namespace {

constexpr std::string_view END = "end of requests";
constexpr std::string_view READY = "subscribed";

struct Files {
  dcf::testing::TempDir dir{"extpty"};
  dcf::testing::DeviceSimulator sim{{"mfrc522"}};
  std::string static_cfg = (dir / "config_static.cfg").string();
  std::string version_file = (dir / "version").string();

  Files() {
    std::string text = dcf::testing::read_file(DCF_SOURCE_DIR "/resources/config_static.cfg");
    const std::string one = "n_connectors = 1";
    text.replace(text.find(one), one.size(), "n_connectors = 2");
    text += "\n[INTERNAL1]\ninst_type = 1\n\n[IOT1]\ndevice_id =\nsastoken =\n";
    std::ofstream(static_cfg) << text;
    std::ofstream(version_file) << "1.4.2\n";
  }
};

Files& files() {
  static Files* made = [] {
    auto* files = new Files;
    dcf::testing::clean_up_at_exit([files] {
      files->sim.discard();
      files->dir.remove();
    });
    return files;
  }();
  return *made;
}

// Everything the interface builds on, configured before the interface is asked for.
ExternalPropertyInterface& configure_services() {
  Files& f = files();
  const auto& pair = dcf::testing::RedisPair::get();
  ::setenv("DCF_SIM_DIR", f.sim.dir().c_str(), 1);
  ::setenv(utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
  toolbox::NumConnectors::setup(f.static_cfg);
  morlan::config::configure_store(f.static_cfg, {pair.volatile_socket(), pair.persistent_socket()});
  ConfigHandler::instance().initialize();
  toolbox::VersionManager::set_version_file_path(f.version_file);
  toolbox::VersionManager::instance().initialize();
  timer::TimerHandler::configure(pair.persistent_socket());
  error_reporting::ErrorHandler::configure({pair.volatile_socket(), pair.persistent_socket()});
  toolbox::SpiLockManager::initialize(2);
  rfid::RfidHandler::set_store_sockets({pair.volatile_socket(), pair.persistent_socket()});
  rfid::RfidHandler::initialize(toolbox::parse_json(R"({"bus": 0, "device": 1, "speed": 1000000})"),
                                toolbox::parse_json(R"({"reset": 13, "cs": 7, "int": 12})"));
  system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
  ExternalPropertyInterface::set_volatile_socket(pair.volatile_socket());
  return ExternalPropertyInterface::instance();
}

}  // namespace

World& World::get() {
  static World* world = new World;
  return *world;
}

World::World()
    : epi(configure_services()),
      volatile_ri(dcf::testing::RedisPair::get().volatile_socket()),
      persistent_ri(dcf::testing::RedisPair::get().persistent_socket()) {}

void World::reset() {
  dcf::testing::RedisPair::get().flush_all();
  ConfigHandler::instance().initialize();
  for (int conn = 0; conn < 2; ++conn) {
    timer::TimerHandler::instance().get_connector_timer(conn)->clean_cache();
  }
}

TwinRequests::TwinRequests()
    : _ri(World::get().volatile_ri),
      _sub(_ri.subscribe_to_channel(error_reporting::CrashReportCommand::one_shot_channel(0))) {
  _ri.subscribe_to_channel(error_reporting::CrashReportCommand::one_shot_channel(1), _sub);
  // A subscription is in force only once the server has read it: until a marker published on
  // the last channel comes back, a request published now could pass unseen.
  const std::string last = error_reporting::CrashReportCommand::one_shot_channel(1);
  for (int waits = 0; waits < 100; ++waits) {
    _ri.publish(last, std::string(READY));
    const auto message = _sub.get_message(0.1);
    if (message && message->data == READY) {
      return;
    }
  }
  ADD_FAILURE() << "the subscriptions were never confirmed";
}

std::vector<std::string> TwinRequests::take(std::size_t count) {
  std::vector<std::string> out;
  bool ended = false;
  const auto receive = [&](double timeout) {
    auto message = _sub.get_message(timeout);
    if (!message) {
      return;
    }
    if (message->data == END) {
      ended = true;
      return;
    }
    if (message->data == READY) {
      return;  // a late marker of the set-up
    }
    out.push_back(message->channel.substr(std::string_view("cloud_iot-").size(), 1) + ":" +
                  message->data);
  };
  for (int waits = 0; waits < 100 && out.size() < count; ++waits) {
    receive(0.1);
  }
  _ri.publish(error_reporting::CrashReportCommand::one_shot_channel(0), std::string(END));
  for (int waits = 0; waits < 50 && !ended; ++waits) {
    receive(0.1);
  }
  EXPECT_TRUE(ended) << "the end marker never arrived";
  return out;
}

}  // namespace dcf::config::testing
