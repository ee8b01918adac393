#include "tests/src/ocpp/adapter_fixture.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "src/evse/meter/synced_keep.hpp"
#include "src/evse/store_sockets.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::testing::RedisPair;
using evse::api::testing::response_to;
using evse::api::testing::ScriptedProcess;

constexpr int N_CONNECTORS = 2;
bool g_private_home = false;  // written by main before any thread

const std::filesystem::path& synced_keep_folder() {
  static dcf::testing::TempDir dir("dcf-ocpp-data");
  return dir.path();
}

}  // namespace

void prepare_station() {
  static const bool done = [] {
    const auto& pair = RedisPair::get();
    evse::configure_store_sockets(
        dcf::config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
    system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
    evse::SyncedKeep::configure_folder(synced_keep_folder());
    authorization::testing::station();
    return true;
  }();
  (void)done;
}

void remove_synced_keeps() {
  for (const auto& entry : std::filesystem::directory_iterator(synced_keep_folder())) {
    std::filesystem::remove(entry.path());
  }
}

bool private_home() {
  return g_private_home;
}

void enter_private_home() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0) {
    return;
  }
  std::filesystem::create_directories("/home/pi/config");
  g_private_home = true;
  write_station_file(N_CONNECTORS);
}

void write_station_file(int n) {
  std::string text = dcf::testing::read_file(DCF_SOURCE_DIR "/resources/config_static.cfg");
  const std::string one = "n_connectors = 1";
  text.replace(text.find(one), one.size(), "n_connectors = " + std::to_string(n));
  const std::string path = "/home/pi/config/config_static.cfg";
  std::ofstream(path + ".new") << text;
  std::filesystem::rename(path + ".new", path);
}

ChargingProcesses::ChargingProcesses() {
  for (int conn_id = 0; conn_id < N_CONNECTORS; ++conn_id) {
    Script& script = *_scripts.emplace_back(std::make_unique<Script>());
    _processes.push_back(std::make_unique<ScriptedProcess>(
        conn_id, [&script](const Json& request, const ScriptedProcess::Publish& publish) {
          ++script.asked;
          std::lock_guard guard(script.mutex);
          if (script.error) {
            publish(request, response_to(request, "charging process failed", nullptr));
          } else if (script.state) {
            publish(request, response_to(request, nullptr, *script.state));
          }
        }));
  }
}

void ChargingProcesses::set(int conn_id, std::optional<Json> state) {
  Script& script = *_scripts.at(conn_id);
  std::lock_guard guard(script.mutex);
  script.state = std::move(state);
  script.error = false;
}

void ChargingProcesses::fail(int conn_id) {
  Script& script = *_scripts.at(conn_id);
  std::lock_guard guard(script.mutex);
  script.error = true;
}

int ChargingProcesses::asked(int conn_id) const {
  return _scripts.at(conn_id)->asked;
}

void AdapterTest::SetUp() {
  prepare_station();
  AuthTest::SetUp();
  remove_synced_keeps();
  if (private_home()) {
    write_station_file(N_CONNECTORS);
  }
  rebuild_adapter();
  adapter_log = std::make_unique<dcf::testing::LogCapture>("MorlanAdapter");
}

void AdapterTest::TearDown() {
  adapter_log.reset();
  _adapter.reset();
  AuthTest::TearDown();
}

void AdapterTest::rebuild_adapter() {
  _adapter.reset();
  _adapter = std::make_unique<MorlanAdapter>(RedisPair::get().persistent_socket());
}

Json AdapterTest::locked_value(int conn_id) {
  return authorization::testing::station().get_config("BASIC", "locked", conn_id);
}

Json AdapterTest::scheduled() {
  Json out = Json::object();
  for (const auto& [field, value] : authorization::testing::persistent_ri().hgetall(
           MorlanAdapter::SCHEDULED_AVAILABILITY_KEY, {.conversion = false})) {
    out[field.get<std::string>()] = value;
  }
  return out;
}

}  // namespace dcf::morlan::ocpp::testing
