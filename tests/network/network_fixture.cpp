/*
 * Gives the network tests a simulated nmcli and iw whose world is a JSON file in a state folder.
 * The constructor puts wrapper scripts among the fake tools and writes a first state; tests then
 * change the profiles, devices, scan and knobs by reading the whole file, editing it and writing
 * it back. Calls come back by two routes, the fake tools' own log and the nmcli.calls file. The
 * fixture class resets the process-wide state around each test, so that one test's settings do not
 * reach the next.
 */
#include "tests/network/network_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log_handler.hpp"
#include "network/settings.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/station_store.hpp"
#include "toolbox/singleton.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network::testing {

namespace fs = std::filesystem;

namespace {

// Makes one shell word of the text, so a path with spaces stays whole inside the generated
// scripts.
std::string quoted(const std::string& text) {
  return toolbox::shell_join({text});
}

// Replaces the file at once, as the stand-ins read it at any moment.
void write_text(const fs::path& path, const std::string& text) {
  // Lies in the same folder as the target, since a rename replaces a file in one step only within
  // one file system.
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream, so the text is flushed before the rename shows it to
    // readers.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path);
}

}  // namespace

NmcliSim::NmcliSim() {
  const std::string state_dir = quoted(_tools.state().string());
  for (const char* tool : {"nmcli", "iw"}) {
    // The variable is set for this command alone, "$@" keeps each argument intact, and exec leaves
    // no shell between the caller and the tool.
    _tools.add_script(tool, "DCF_SIM_STATE=" + state_dir + " exec " +
                                quoted(std::string(DCF_SOURCE_DIR) + "/sim/bin/" + tool) +
                                " \"$@\"\n");
  }
  // The methods that edit the state load this file first and append to its arrays, so it has to
  // exist from the start.
  set_state({
      {"profiles", Json::array()},
      {"devices",
       {{"eth0", {{"type", "ethernet"}, {"state", "disconnected"}}},
        {"wlan0", {{"type", "wifi"}, {"state", "disconnected"}}},
        // The modem's USB network interface, an Ethernet device to NetworkManager.
        {"4g", {{"type", "ethernet"}, {"state", "disconnected"}}}}},
      {"scan", Json::array()},
      {"knobs", Json::array()},
  });
}

Json NmcliSim::state() const {
  return toolbox::parse_json(dcf::testing::read_file(_tools.state() / "nmcli.json"));
}

void NmcliSim::set_state(const Json& state) {
  write_text(_tools.state() / "nmcli.json", state.dump(1));
}

void NmcliSim::add_profile(const std::string& name, const std::string& uuid,
                           const std::string& device, const std::string& state,
                           const Json& properties, const std::string& type) {
  Json all = this->state();
  Json props = {{"connection.id", name},
                {"connection.uuid", uuid},
                {"connection.type", type},
                {"connection.interface-name", device}};
  // Applied last, so a given property wins over the defaults above; it changes only "properties",
  // not the top-level fields of the same meaning.
  for (const auto& [key, value] : properties.items()) {
    props[key] = value;
  }
  // With an empty state the profile is inactive: "device" is blank, while
  // connection.interface-name still holds the binding.
  all["profiles"].push_back({{"name", name},
                             {"uuid", uuid},
                             {"type", type},
                             {"device", state.empty() ? "" : device},
                             {"state", state},
                             {"properties", props},
                             {"secrets", Json::object()}});
  set_state(all);
}

Json NmcliSim::profile(const std::string& name) const {
  const Json all = state();
  // The first match wins when names repeat; profiles() returns them all.
  for (const Json& p : all["profiles"]) {
    if (p["name"] == name) {
      return p;
    }
  }
  return nullptr;
}

std::vector<Json> NmcliSim::profiles(const std::string& name) const {
  std::vector<Json> found;
  const Json all = state();
  for (const Json& p : all["profiles"]) {
    if (p["name"] == name) {
      found.push_back(p);
    }
  }
  return found;
}

void NmcliSim::add_knob(const Json& knob) {
  Json all = state();
  all["knobs"].push_back(knob);
  set_state(all);
}

void NmcliSim::set_scan(const Json& access_points) {
  Json all = state();
  all["scan"] = access_points;
  set_state(all);
}

void NmcliSim::set_device(const std::string& device, const Json& settings) {
  Json all = state();
  // Merges one level deep: {"carrier": false} for eth0 keeps its type and state, but a nested
  // value is replaced whole.
  for (const auto& [key, value] : settings.items()) {
    all["devices"][device][key] = value;
  }
  set_state(all);
}

void NmcliSim::set_wifi_signal(const std::optional<std::string>& signal) {
  const fs::path file = _tools.state() / "iw" / "wlan0.signal";
  if (!signal) {
    // Removing a file that is not there is no error, so the signal may be cleared twice.
    fs::remove(file);
    return;
  }
  fs::create_directories(file.parent_path());
  write_text(file, *signal + "\n");
}

std::vector<Json> NmcliSim::records() const {
  std::vector<Json> result;
  std::istringstream lines(dcf::testing::read_file(_tools.state() / "nmcli.calls"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      result.push_back(toolbox::parse_json(line));
    }
  }
  return result;
}

std::vector<std::vector<std::string>> NmcliSim::sudo_argvs() const {
  std::vector<std::vector<std::string>> result;
  // Copies each vector, as its leading "sudo" is erased.
  for (auto argv : _tools.argvs("sudo")) {
    argv.erase(argv.begin());
    result.push_back(std::move(argv));
  }
  return result;
}

void NmcliSim::clear_calls() {
  // Both logs go together, or records() and nmcli_argvs() would disagree.
  _tools.clear_calls();
  fs::remove(_tools.state() / "nmcli.calls");
}

std::vector<std::string> binding_read(const std::vector<std::string>& uuids) {
  std::vector<std::string> argv = {
      "nmcli",
      "-t",
      "-f",
      "connection.uuid,connection.type,connection.interface-name,connection.autoconnect-priority",
      "connection",
      "show"};
  for (const std::string& uuid : uuids) {
    // For {"a", "b"} the command ends in: show uuid a uuid b. An empty list leaves a plain show.
    argv.insert(argv.end(), {"uuid", uuid});
  }
  return argv;
}

std::vector<std::vector<std::string>> with_uuid(std::vector<std::vector<std::string>> argvs,
                                                const std::string& placeholder,
                                                const std::string& uuid) {
  for (auto& argv : argvs) {
    // Only an argument equal to the placeholder changes, not one that merely contains it.
    std::replace(argv.begin(), argv.end(), placeholder, uuid);
  }
  return argvs;
}

config::ConfigHandler& fresh_store() {
  config::ConfigHandler& store = morlan::config::testing::station_store();
  // Flushed before the load, or the store would pick up values an earlier test left in Redis.
  dcf::testing::RedisPair::get().flush_all();
  store.initialize();
  return store;
}

NetworkTest::NetworkTest() {
  // The package's loggers made (at their configured level) before a test captures one.
  for (const char* name : {"Network", "NetworkMonitor", "AccessPoint", "MobileUtils", "owner",
                           "NetworkThread", "TaskMonitor"}) {
    log::LogHandler::instance().get_logger(name);
  }
}

void NetworkTest::SetUp() {
  store = &fresh_store();
  toolbox::Singleton<Network>::reset_instances();
  set_fs_root("/");
  set_nmcli_time_limit(NMCLI_TIME_LIMIT);
  nmcli_stop().clear();
}

// Undoes what a test set, also for later tests in the process that do not use this fixture.
void NetworkTest::TearDown() {
  nmcli_stop().clear();
  set_nmcli_time_limit(NMCLI_TIME_LIMIT);
  set_fs_root("/");
}

bool process_ended(int pid) {
  return dcf::testing::wait_until(
      [pid] {
        const std::string stat = dcf::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may itself hold spaces or ")", so the state
        // is sought after the last one: in "42 (a) b) Z 1" it is the Z two places on. Empty text
        // means the process is gone.
        const auto close = stat.rfind(')');
        return stat.empty() ||
               (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
      },
      std::chrono::seconds(20));
}

}  // namespace dcf::network::testing
