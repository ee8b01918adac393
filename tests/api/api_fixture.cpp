#include "tests/api/api_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>

#include "api/command_registry.hpp"
#include "cloudiot/backlog.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/one_shot_handler.hpp"
#include "network/network.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "redis_utils/reply.hpp"
#include "src/api/command_registry.hpp"
#include "src/evse/store_sockets.hpp"
#include "system/system.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/rfid/service_fixture.hpp"
#include "tests/src/config/station_store.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::api::testing {

config::ConfigHandler& fresh_station_store() {
  // The process's device simulator, before any test builds the network manager: its modem driver
  // requests power lines from the simulator's GPIO bank.
  (void)rfid::testing::ServiceWorld::get();
  config::ConfigHandler& store = morlan::config::testing::station_store();
  dcf::testing::RedisPair::get().flush_all();
  store.initialize();
  return store;
}

void build_station_services() {
  // The RFID service on the simulated reader, built once, before any fork.
  static rfid::RfidHandler& rfid_service = [] {
    (void)rfid::testing::ServiceWorld::get();
    rfid::RfidHandler::initialize(rfid::testing::factory_spi(), rfid::testing::factory_gpio());
    return std::ref(rfid::RfidHandler::instance());
  }();
  (void)rfid_service;
  (void)network::Network::instance();
}

void build_setup_tab_services() {
  build_station_services();
  static const bool built = [] {
    const auto& pair = dcf::testing::RedisPair::get();
    evse::configure_store_sockets(
        config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
    ocpp16::OCPPConfigHandler::configure(pair.persistent_socket());
    cloudiot::Backlog::configure(pair.persistent_socket());
    cloudiot::OneShotHandler::configure(pair.volatile_socket());
    cloudiot::CloudIoTHandler::configure(pair.volatile_socket());
    static const dcf::testing::TempDir dir;
    std::ofstream(dir.path() / "version") << "2.4.1\n";
    toolbox::VersionManager::set_version_file_path((dir.path() / "version").string());
    toolbox::VersionManager::instance().initialize();
    (void)system::System::instance();
    (void)cloudiot::CloudIoTHandler::instance();
    (void)ocpp16::OCPPConfigHandler::instance();
    return true;
  }();
  (void)built;
}

namespace {

void register_station_commands(ChargeboxApi& api) {
  morlan::api::register_project_api_commands(api);
  register_shared_api_commands(api);
}

}  // namespace

pid_t start_supervisor_side(const std::function<void()>& prepare,
                            const std::function<void(ChargeboxApi&)>& register_first) {
  const pid_t pid = dcf::testing::start_child([&] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
    if (prepare) {
      prepare();
    }
    ChargeboxApi listener;
    if (register_first) {
      register_first(listener);
    }
    register_station_commands(listener);
    // Subscribed only once every command is known: the test calls as soon as the subscription
    // shows, and a request for a command not registered yet would go unanswered.
    listener.initialize(std::make_unique<redis_utils::RedisInterface>(
        dcf::testing::RedisPair::get().volatile_socket()));
    for (;;) {
      ::pause();
    }
    return 0;
  });
  if (!ApiOnPair::wait_for_subscribers(ApiConfig{}.req_channel, 1)) {
    ::kill(pid, SIGKILL);
    dcf::testing::wait_child(pid);
    return -1;
  }
  return pid;
}

std::unique_ptr<ChargeboxApi> make_station_caller(ApiConfig config) {
  auto api = std::make_unique<ChargeboxApi>(std::move(config));
  api->initialize(std::make_unique<redis_utils::RedisInterface>(
      dcf::testing::RedisPair::get().volatile_socket()));
  register_station_commands(*api);
  api->shutdown();  // calls only
  return api;
}

Json in_child(const std::function<Json()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Json{{"child failed", "pipe"}};
  }
  const pid_t pid = dcf::testing::start_child([&] {
    ::close(fds[0]);
    const std::string text = toolbox::dump_json(body());
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + sent, text.size() - sent);
      if (n <= 0) {
        return 2;
      }
      sent += static_cast<std::size_t>(n);
    }
    return 0;
  });
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const int status = dcf::testing::wait_child(pid);
  if (status != 0) {
    return Json{{"child failed", status}};
  }
  return toolbox::parse_json(text);
}

Json outcome(const ChargeboxApi& api, const ApiCommand& command) {
  try {
    return Json{{"data", api.call(command)}};
  } catch (const ApiException& e) {
    return Json{{"error", e.what()}};
  }
}

void ApiOnPair::start(ApiConfig config) {
  if (_api) {
    _api->shutdown();
  }
  fresh_station_store();
  build_station_services();
  const auto& pair = dcf::testing::RedisPair::get();
  _volatile = std::make_unique<redis_utils::RedisInterface>(pair.volatile_socket());
  _persistent = std::make_unique<redis_utils::RedisInterface>(pair.persistent_socket());
  const std::string channel = config.req_channel;
  _api = std::make_unique<ChargeboxApi>(std::move(config));
  // The commands first: a request that comes once the subscription shows finds them.
  morlan::api::register_project_api_commands(*_api);
  register_shared_api_commands(*_api);
  _api->initialize(std::make_unique<redis_utils::RedisInterface>(pair.volatile_socket()));
  ASSERT_TRUE(wait_for_subscribers(channel, 1));
}

void ApiOnPair::TearDown() {
  if (_api) {
    _api->shutdown();
  }
}

bool ApiOnPair::wait_for_subscribers(const std::string& channel, int n) {
  auto& server = dcf::testing::RedisPair::get().volatile_server();
  const std::string expected = "$" + std::to_string(channel.size()) + "\r\n" + channel +
                               "\r\n:" + std::to_string(n) + "\r\n";
  return dcf::testing::wait_until([&] {
    return server.command({"PUBSUB", "NUMSUB", channel}).find(expected) != std::string::npos;
  });
}

}  // namespace dcf::api::testing
