#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/handler.hpp"
#include "network/network.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "toolbox/json.hpp"

namespace dcf::network::testing {

using toolbox::Json;

// The stand-ins of nmcli and iw (sim/bin) first on PATH, answering from a state folder of their
// own, beside the fake tools of a test. The state starts with the devices eth0, wlan0 and 4g,
// no profile and no scan.
class NmcliSim {
 public:
  NmcliSim();

  dcf::testing::FakeTools& tools() { return _tools; }

  Json state() const;
  void set_state(const Json& state);
  // Adds a profile: {"name", "uuid", "device", "state"} and, when given, its type and properties.
  void add_profile(const std::string& name, const std::string& uuid, const std::string& device,
                   const std::string& state, const Json& properties = Json::object(),
                   const std::string& type = "802-3-ethernet");
  // The profile of that name in the state; null when there is none.
  Json profile(const std::string& name) const;
  // Every profile of that name, in the state's order.
  std::vector<Json> profiles(const std::string& name) const;
  // A knob: {"match": [...], "exit": n, "out": ..., "err": ..., "delay": s, "hang": b}.
  void add_knob(const Json& knob);
  // The access points of the Wi-Fi list: [{"ssid": ..., "signal": ...}, ...] (see sim/bin/nmcli).
  void set_scan(const Json& access_points);
  // Merges `settings` into the device's record: {"carrier": b, "activation": "ok"|"fail"|
  // "pending", "activation_s": s}.
  void set_device(const std::string& device, const Json& settings);
  // The signal iw reports for wlan0's link (any text); none: not connected.
  void set_wifi_signal(const std::optional<std::string>& signal);

  // nmcli's own record: {"argv": [...], "secret": "stdin"|"file"|null, "pid": n} per call.
  std::vector<Json> records() const;
  // The argument vectors of every nmcli run (with or without sudo), in call order.
  std::vector<std::vector<std::string>> nmcli_argvs() const { return _tools.argvs("nmcli"); }
  // The argument vectors that went through sudo, each without "sudo".
  std::vector<std::vector<std::string>> sudo_argvs() const;
  void clear_calls();

 private:
  dcf::testing::FakeTools _tools;
};

// The command line of the binding read that the removal of a device's profiles makes for the
// profiles not on the device (for every profile, for the 4G device), in listing order.
std::vector<std::string> binding_read(const std::vector<std::string>& uuids);
// The command lines with every argument `placeholder` replaced by `uuid`: the expected commands
// of a profile whose UUID is known only once NetworkManager made it.
std::vector<std::vector<std::string>> with_uuid(std::vector<std::vector<std::string>> argvs,
                                                const std::string& placeholder,
                                                const std::string& uuid);

// The station's store on the test's Redis pair, emptied and loaded afresh.
config::ConfigHandler& fresh_store();

// A new manager object for each test (the singletons of the process forgotten), the stand-ins on
// PATH, the file-system root and the nmcli limits as the station has them. The manager builds the
// modem driver, which requests its power lines: a device simulator of the test's own serves them
// (one per test, as the forgotten drivers of earlier tests keep theirs).
class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest();
  void SetUp() override;
  void TearDown() override;

  Network& network() { return Network::instance(); }

  dcf::testing::DeviceSimulator devices{{}};
  dcf::testing::ScopedSimDir devices_dir{devices.dir()};
  NmcliSim sim;
  config::ConfigHandler* store = nullptr;
};

// Waits, with patience, until the process has ended (gone or a zombie).
bool process_ended(int pid);

}  // namespace dcf::network::testing
