// The cloud link of this test process against the hub simulator: the queues' world (two
// connectors on the Redis pair) with the devices "dev-0" and "dev-1" as the static IOT
// properties name them, and short pauses and deadlines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudiot/handler.hpp"
#include "tests/cloudiot/queues.hpp"
#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/loop_thread.hpp"
#include "tests/fixtures/test_ca.hpp"

namespace dcf::cloudiot::testing {

inline const std::vector<std::string> DEVICES = {"dev-0", "dev-1"};

// Made once per process and kept: the hub simulator, the environment that points the clients at
// it, the static properties and the link's settings.
struct LinkWorld {
  static LinkWorld& get();

  dcf::testing::TestCa ca;
  dcf::testing::HubSimulator hub;
  CloudIoTHandler& handler;

 private:
  LinkWorld();
};

// A test of the link: a loop on a thread of its own on which the link is open; the hub's records
// and faults cleared before, the link closed after.
class LinkTest : public ::testing::Test {
 protected:
  LinkTest();
  ~LinkTest() override;

  // Runs `op` on the loop and returns its result.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return loop.run(std::move(op));
  }
  // Runs a plain call on the loop.
  void on_loop(const std::function<void()>& call);
  // start_cloud, then a wait until every device's broker has seen its client connected.
  void connect_all();
  // The two report requests published for connector `conn_id` since `since` (counting lines of
  // the capture), as record texts.
  static std::string record_of(std::string_view class_name);

  LinkWorld& world = LinkWorld::get();
  CloudIoTHandler& handler = world.handler;
  dcf::testing::HubSimulator& hub = world.hub;
  dcf::testing::LogCapture log{"CloudIoTHandler"};
  dcf::testing::LoopThread loop;
};

}  // namespace dcf::cloudiot::testing
