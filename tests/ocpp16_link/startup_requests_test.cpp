// Requests that come before the charging processes tell their connectors' states (the first
// seconds after a start), through the real charge point against the scripted central system:
// they wait for the states and are then handled on them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>

#include "ocpp16/ocpp16_profiles/core.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::wait_until;
using ocpp::v16::AvailabilityStatus;
using std::chrono::seconds;
using S = ConnectorState;

class StartupRequestsTest : public LinkTest {
 protected:
  // Registered with the sender running, both connectors' states not told yet.
  void registered() {
    set_keys(cs.url(""), "CP_1");
    put("ConnectionTimeOut", "1");
    ca.set_state(1, S::unknown);
    ca.set_state(2, S::unknown);
    build();
    start_link(true);
    ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(20)));
  }

  // Waits until the charge point has asked the charger for connector 1's state a few more times:
  // the request waits on it.
  void waits_on_the_state() {
    const std::size_t asked = ca.calls_of("get_connector_status").size();
    ASSERT_TRUE(wait_until([&] { return ca.calls_of("get_connector_status").size() >= asked + 3; },
                           seconds(20)));
  }

  dcf::testing::ScriptedCentralSystem cs;
};

TEST_F(StartupRequestsTest, ChangeAvailabilityWaitsForTheConnectorsState) {
  registered();
  // While its state cannot be told the charger would only schedule the change.
  ca.set_availability_result(1, AvailabilityStatus::scheduled);
  std::future<std::string> answer = std::async(std::launch::async, [&] {
    return cs.call("ChangeAvailability", {{"connectorId", 1}, {"type", "Inoperative"}},
                   {.timeout_s = 40});
  });
  ASSERT_TRUE(wait_until([&] {
    return core_log.contains(log::INFO,
                             "on_change_availability| connector_id: 1 - type: Inoperative");
  }));
  waits_on_the_state();
  EXPECT_TRUE(ca.calls_of("change_availability").empty());
  ca.set_availability_result(1, AvailabilityStatus::accepted);
  ca.set_state(1, S::available);
  EXPECT_NE(answer.get().find(R"({"status":"Accepted"})"), std::string::npos);
  EXPECT_EQ(ca.calls_of("change_availability").size(), 1u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

TEST_F(StartupRequestsTest, ACardReadWaitsForTheConnectorsStates) {
  registered();
  // What a card read runs on the loop.
  std::future<void> read = boost::asio::co_spawn(
      loop.io(), cp->core->_local_start_transaction_async("TAG-C"), boost::asio::use_future);
  waits_on_the_state();
  EXPECT_TRUE(ca.calls_of("start_transaction").empty());
  ca.set_state(2, S::available);
  ca.set_state(1, S::available);
  ASSERT_EQ(read.wait_for(seconds(40)), std::future_status::ready);
  ASSERT_EQ(ca.calls_of("start_transaction").size(), 1u);
  EXPECT_EQ(ca.calls_of("start_transaction")[0].args, Json::array({1, "TAG-C"}));
  EXPECT_FALSE(
      core_log.contains(log::WARNING, "_local_start_transaction_async| no suitable connectors"));
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
