#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "network/network.hpp"
#include "network/settings.hpp"
#include "network/utils.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/network/network_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::network::testing {
namespace {

using dcf::testing::LogCapture;
using Argvs = std::vector<std::vector<std::string>>;

// The field order gives the canned lines below their meaning: name, UUID, device, state, split at
// colons.
const char* const LISTING[] = {"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection", "show"};

// One canned nmcli answer, the filters to apply to it, and what must come back.
struct ListingCase {
  const char* name;
  std::string out;
  int exit_code;
  std::optional<std::string> device_filter;
  std::optional<bool> active_filter;
  // Order counts: entries stand where their UUID first appeared in the output.
  ConnectionList expected;
  std::vector<std::string> warnings;
};

using NetworkConnections = NetworkTest;

// The filters narrow the list only when they hold something: no device and an empty device both
// list everything, and an active filter of false does not pick out the inactive profiles.
TEST_F(NetworkConnections, ListingTable) {
  // A backslash protects a colon or another backslash inside a field. The first line reaches the
  // parser as Lab\:East:u1:eth0:activated, which is four fields and not five, with the name
  // Lab:East.
  const std::string mixed =
      "Lab\\:East:u1:eth0:activated\n"
      "C\\\\D:u2:wlan0:activating\n"
      "Old:u3::\n"
      "Down:u4:eth0:deactivating\n";
  // Only the state "activated" counts as active; activating, deactivating and an empty state all
  // give false.
  const ConnectionList all = {{"u1", {"Lab:East", "eth0", true}},
                              {"u2", {"C\\D", "wlan0", false}},
                              {"u3", {"Old", "", false}},
                              {"u4", {"Down", "eth0", false}}};
  // With both filters, wlan0 and true, u2 is on the right device but still activating, so nothing
  // is left. In the repeated UUID case, C takes over the place of A, ahead of B, and brings its
  // own inactive state.
  const ListingCase cases[] = {
      {"escapes, every state, no filter", mixed, 0, std::nullopt, std::nullopt, all, {}},
      {"empty device filter", mixed, 0, "", std::nullopt, all, {}},
      {"device filter; an empty device field is not listed",
       mixed,
       0,
       "eth0",
       std::nullopt,
       {all[0], all[3]},
       {}},
      {"active filter false", mixed, 0, std::nullopt, false, all, {}},
      {"active filter true", mixed, 0, std::nullopt, true, {all[0]}, {}},
      {"both filters", mixed, 0, "wlan0", true, {}, {}},
      {"repeated UUID: first place, last record",
       "A:u1:eth0:activated\nB:u2:wlan0:activated\nC:u1:eth0:\n",
       0,
       std::nullopt,
       std::nullopt,
       {{"u1", {"C", "eth0", false}}, {"u2", {"B", "wlan0", true}}},
       {}},
      {"non-zero exit with output",
       "A:u1:eth0:activated\n",
       8,
       std::nullopt,
       std::nullopt,
       {{"u1", {"A", "eth0", true}}},
       {}},
      {"no output", "", 10, std::nullopt, std::nullopt, {}, {}},
      {"three and five fields",
       "a:b:c\nA:u1:eth0:activated\na:b:c:d:e\n",
       0,
       std::nullopt,
       std::nullopt,
       {{"u1", {"A", "eth0", true}}},
       {"Parsing error. Unexpected line: a:b:c.not enough values to unpack (expected 4, got 3)",
        "Parsing error. Unexpected line: a:b:c:d:e.too many values to unpack (expected 4)"}},
  };
  // The helper logs to the logger it is given, so the capture listens on that name.
  LogCapture cap("owner");
  NetworkUtils nu(dcf::log::get_logger("owner"));
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json all_state = sim.state();
    // The knobs are replaced, not added to, so that no earlier case's answer is still there to
    // match. The error text goes out with exit code 0 as well: neither it nor a non-zero code may
    // cause a warning.
    all_state["knobs"] = Json::array({{{"match", {"connection", "show"}},
                                       {"out", c.out},
                                       {"exit", c.exit_code},
                                       {"err", "Error: something\n"}}});
    sim.set_state(all_state);
    cap.clear();
    EXPECT_EQ(nu.get_nmcli_connections(c.device_filter, c.active_filter), c.expected);
    std::vector<std::string> warnings;
    for (const auto& line : cap.lines()) {
      if (line.level == dcf::log::WARNING) {
        warnings.push_back(line.message);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
  // The fixed command, without sudo; the filters and the result on the owner's debug lines.
  EXPECT_EQ(sim.nmcli_argvs().back(),
            std::vector<std::string>(std::begin(LISTING), std::end(LISTING)));
  // The calls are not cleared between the cases, so this covers the whole table.
  EXPECT_TRUE(sim.sudo_argvs().empty());
  cap.clear();
  Json all_state = sim.state();
  all_state["knobs"] =
      Json::array({{{"match", {"connection", "show"}}, {"out", "A:u1:eth0:activated\n"}}});
  sim.set_state(all_state);
  nu.get_nmcli_connections("eth0", true);
  // The complete message list is compared, so any further line on this logger fails the test.
  // Values are written in Python's style: True, and single quotes around strings.
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{
                "get_nmcli_connections| device_filter=eth0, active_filter=True",
                "get_nmcli_connections| returns: {'u1': {'name': 'A', 'device': 'eth0', "
                "'active': True}}"}));
}

TEST_F(NetworkConnections, PropertiesAndUpdateTable) {
  LogCapture cap("Network");
  Network& net = network();
  // Each line tries one rule: a value keeps its own colons, an indented name is no property, a
  // value may stand on the following line, the last of two equal names wins, and a line without a
  // colon is dropped.
  const std::string listing =
      "connection.id:                          Shop\n"
      "ipv6.addresses:                         fe80::1/64, 2001:db8::5/64\n"
      " indented.name:                         not on its own\n"
      "ipv4.dns:\n"
      "     8.8.8.8\n"
      "ipv4.method:                            auto\n"
      "ipv4.method:                            manual\n"
      "novalue\n";
  sim.add_profile("Shop", "u-shop", "wlan0", "");
  // The knob has no "times", so each read gets this same text. The modifies of one case therefore
  // do not change what the next case is compared with.
  sim.add_knob({{"match", {"connection", "show", "uuid", "u-shop"}}, {"out", listing}});
  const Json expected = {{"connection.id", "Shop"},
                         {"ipv6.addresses", "fe80::1/64, 2001:db8::5/64"},
                         {"ipv4.dns", "8.8.8.8"},
                         {"ipv4.method", "manual"}};
  EXPECT_EQ(net._get_connection_properties("u-shop"), expected);
  EXPECT_TRUE(cap.contains(dcf::log::DEBUG,
                           "'u-shop' properties: {'connection.id': 'Shop', 'ipv6.addresses': "
                           "'fe80::1/64, 2001:db8::5/64', 'ipv4.dns': '8.8.8.8', "
                           "'ipv4.method': 'manual'}"));
  // The long listing is not logged.
  for (const auto& message : cap.messages()) {
    EXPECT_EQ(message.find("Executing: nmcli connection show"), std::string::npos);
  }

  struct UpdateCase {
    const char* name;
    PropertyList wanted;
    // The return value: true as soon as one modify was sent, whether or not nmcli accepted it.
    bool changed;
    Argvs modifies;  // the sudo commands, in order
  };
  // Names are compared as they stand. " ipv4.method" with its leading blank is not the listed
  // "ipv4.method", so it counts as missing and is sent although the value "manual" is the same.
  const UpdateCase cases[] = {
      {"an empty map", {}, false, {}},
      {"equal values, a value with colons",
       {{"ipv4.method", "manual"}, {"ipv6.addresses", "fe80::1/64, 2001:db8::5/64"}},
       false,
       {}},
      {"a different value, a missing property, a name with a blank",
       {{"ipv4.method", "auto"}, {"ipv4.gateway", "10.0.0.1"}, {" ipv4.method", "manual"}},
       true,
       {{"nmcli", "connection", "modify", "uuid", "u-shop", "ipv4.method", "auto"},
        {"nmcli", "connection", "modify", "uuid", "u-shop", "ipv4.gateway", "10.0.0.1"},
        {"nmcli", "connection", "modify", "uuid", "u-shop", " ipv4.method", "manual"}}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the first recorded call below this case's own listing; even the empty map reads the
    // profile once.
    sim.clear_calls();
    EXPECT_EQ(net._update_connection("u-shop", c.wanted), c.changed);
    EXPECT_EQ(sim.sudo_argvs(), c.modifies);
    // One listing of the profile, before any change.
    EXPECT_EQ(sim.nmcli_argvs().front(),
              (std::vector<std::string>{"nmcli", "connection", "show", "uuid", "u-shop"}));
  }

  // A refused modify: its error line, the rest still applied, and still a change.
  sim.clear_calls();
  cap.clear();
  // Neither property is in the canned listing, so both are sent; the first is refused because 300
  // does not fit in an address byte.
  EXPECT_TRUE(net._update_connection(
      "u-shop", {{"ipv4.gateway", "10.0.0.300"}, {"connection.metered", "yes"}}));
  EXPECT_EQ(sim.sudo_argvs().size(), 2u);
  EXPECT_TRUE(
      cap.contains(dcf::log::ERROR,
                   "Could not set connection 'u-shop' property ipv4.gateway value to "
                   "10.0.0.300. Error: failed to modify ipv4.gateway: invalid gateway address "
                   "'10.0.0.300'."));
  EXPECT_EQ(sim.profile("Shop")["properties"]["connection.metered"], "yes");

  // An unreadable profile (nmcli hangs on the listing): every wanted property is modified.
  // The limit ends the hung read, and leaves the modifies time enough on a busy machine.
  set_nmcli_time_limit(3.0);
  // Only the listing matches this knob, so the modifies that follow run normally.
  sim.add_knob({{"match", {"connection", "show", "uuid", "u-hung"}}, {"hang", true}});
  sim.add_profile("Hung", "u-hung", "eth0", "");
  sim.clear_calls();
  cap.clear();
  EXPECT_TRUE(net._update_connection("u-hung", {{"ipv4.method", "auto"}, {"b.c", "2"}}));
  EXPECT_EQ(sim.sudo_argvs(),
            (Argvs{{"nmcli", "connection", "modify", "uuid", "u-hung", "ipv4.method", "auto"},
                   {"nmcli", "connection", "modify", "uuid", "u-hung", "b.c", "2"}}));
  EXPECT_TRUE(cap.contains(dcf::log::WARNING,
                           "Could not get connection 'u-hung' properties. Command 'nmcli' did not "
                           "end within 3.0 seconds"));
}

// A profile is addressed by its UUID alone: a UUID of any text is one argument, and a profile
// whose name is that text is not the one changed.
TEST_F(NetworkConnections, UuidsAreOneArgumentEachAndANameSelectsNothing) {
  Network& net = network();
  int n = 0;
  // Texts that a shell would split or expand, one that looks like an option, nmcli's own keyword,
  // and a device name.
  for (const std::string uuid :
       {"My Net", "Say \"hi\" 'x'", "a;b", "$(touch /tmp/dcf-x)", "-flag", "uuid", "eth0"}) {
    SCOPED_TRACE(uuid);
    const std::string target = "target-" + std::to_string(++n);
    // A crossed pair: in the first round the decoy is named "My Net", while target-1 has "My Net"
    // as its UUID. A lookup by name would change the decoy.
    sim.add_profile(uuid, "decoy-" + std::to_string(n), "eth0", "");
    sim.add_profile(target, uuid, "eth0", "");
    sim.clear_calls();
    EXPECT_TRUE(net._update_connection(uuid, {{"connection.metered", "yes"}}));
    EXPECT_EQ(
        sim.nmcli_argvs(),
        (Argvs{{"nmcli", "connection", "show", "uuid", uuid},
               {"nmcli", "connection", "modify", "uuid", uuid, "connection.metered", "yes"}}));
    EXPECT_EQ(sim.profile(target)["properties"]["connection.metered"], "yes");
    EXPECT_FALSE(sim.profile(uuid)["properties"].contains("connection.metered"));
  }
}

// What nmcli prints for a profile it made or activated; names of any text around the UUID.
TEST_F(NetworkConnections, TheReportedUuid) {
  // The UUID is the one in the parentheses right before the closing "successfully added". A name
  // may hold both parentheses and that phrase, as 'Lab (2) successfully added.' does, and still
  // give 0b6c-13. Empty parentheses, or an error that ends in a UUID, give none.
  const std::pair<std::string, std::optional<std::string>> added[] = {
      {"Connection 'eth0' (0b6c-11) successfully added.\n", "0b6c-11"},
      {"Warning: There is another connection with the name 'eth0'. Reference the connection by "
       "its uuid '0b6c-12'\nConnection 'eth0' (0b6c-12) successfully added.\n",
       "0b6c-12"},
      {"Connection 'Lab (2) successfully added.' (0b6c-13) successfully added.", "0b6c-13"},
      {"Connection 'x' () successfully added.", std::nullopt},
      {"Error: Failed to add 'eth0' connection: (0b6c-14)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, uuid] : added) {
    EXPECT_EQ(added_profile_uuid(out), uuid) << out;
  }
  // A password prompt may stand before the message on the same line. The last text reports success
  // but holds only a D-Bus path, so there is no UUID to take.
  const std::pair<std::string, std::optional<std::string>> activated[] = {
      {"Device 'wlan0' successfully activated with '5f1e-21'.\n", "5f1e-21"},
      {"Password: Device 'wlan0' successfully activated with '5f1e-22'.", "5f1e-22"},
      {"Device 'wlan0' successfully activated with ''.", std::nullopt},
      {"Connection successfully activated (D-Bus active path: /x/1)", std::nullopt},
  };
  for (const auto& [out, uuid] : activated) {
    EXPECT_EQ(activated_profile_uuid(out), uuid) << out;
  }
  toolbox::CallResult refused;
  // With no output to take a UUID from, the error text becomes the reason in the exception,
  // without its trailing newline.
  refused.err = "Error: NetworkManager is not running.\n";
  refused.exit_code = 8;
  try {
    require_added_profile_uuid(refused, "new profile");
    // Reached only if the call returns, which would otherwise let the test pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "NetworkManager did not report the new profile: Error: NetworkManager is not "
                 "running.");
  }
}

TEST_F(NetworkConnections, NamesWithColonsAreListedWhole) {
  sim.add_profile("Lab:East", "7d3c1f3e-0000-4000-8000-000000000001", "eth0", "activated");
  sim.add_profile("Shop:2G", "7d3c1f3e-0000-4000-8000-000000000002", "wlan0", "activated",
                  Json::object(), "802-11-wireless");
  // Bound to eth0 but inactive: the listing shows a device only for a profile in use, so an empty
  // device is expected below.
  sim.add_profile("Back\\slash", "7d3c1f3e-0000-4000-8000-000000000003", "eth0", "");
  LogCapture cap("Network");
  Network& net = network();
  NetworkUtils nu(dcf::log::get_logger("Network"));
  EXPECT_EQ(nu.get_nmcli_connections(),
            (ConnectionList{{"7d3c1f3e-0000-4000-8000-000000000001", {"Lab:East", "eth0", true}},
                            {"7d3c1f3e-0000-4000-8000-000000000002", {"Shop:2G", "wlan0", true}},
                            {"7d3c1f3e-0000-4000-8000-000000000003", {"Back\\slash", "", false}}}));
  EXPECT_TRUE(net._update_connection("7d3c1f3e-0000-4000-8000-000000000001",
                                     {{"connection.metered", "yes"}}));
  EXPECT_EQ(sim.profile("Lab:East")["properties"]["connection.metered"], "yes");
  // A name split at its colon would show up here as a parsing warning.
  for (const auto& line : cap.lines()) {
    EXPECT_NE(line.level, dcf::log::WARNING) << line.message;
  }
}

TEST_F(NetworkConnections, AHungNmcliIsEndedAndAStopEndsItAtOnce) {
  NetworkUtils nu(dcf::log::get_logger("Network"));
  // Long enough for the stand-in to start and take its knob on a busy machine.
  set_nmcli_time_limit(3.0);
  // Hangs once only, so that the listing after the time-out gets a real answer.
  sim.add_knob({{"match", {"connection", "show"}}, {"hang", true}, {"times", 1}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(nu.get_nmcli_connections(), dcf::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // One record means the listing was not tried again after the time-out; its process must be gone,
  // not merely given up on.
  ASSERT_EQ(sim.records().size(), 1u);
  EXPECT_TRUE(process_ended(sim.records()[0]["pid"].get<int>()));
  // The next listing runs (under the station's own limit, for a busy machine).
  set_nmcli_time_limit(NMCLI_TIME_LIMIT);
  sim.add_profile("A", "u1", "eth0", "activated");
  EXPECT_EQ(nu.get_nmcli_connections().size(), 1u);

  // A stop, set while the listing hangs under a long limit.
  sim.add_knob({{"match", {"connection", "show"}}, {"hang", true}, {"times", 1}});
  // The stopper waits for the first record, so records left from the listings above would make it
  // set the stop too early.
  sim.clear_calls();
  std::thread stopper([&] {
    // The stop has to meet a running command; set before the start, it would only show that
    // nothing is started.
    dcf::testing::wait_until([&] { return !sim.records().empty(); });
    nmcli_stop().set();
  });
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_THROW(nu.get_nmcli_connections(), toolbox::CommandStopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
  EXPECT_TRUE(process_ended(sim.records()[0]["pid"].get<int>()));
  // Until the stop is cleared, nothing more is started.
  EXPECT_THROW(nu.get_nmcli_connections(), toolbox::CommandStopped);
  // Still the one record of the stopped listing: the refused call started no process.
  EXPECT_EQ(sim.records().size(), 1u);
}

}  // namespace
}  // namespace dcf::network::testing
