#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "api/chargebox.hpp"
#include "config/handler.hpp"
#include "redis_utils/redis_interface.hpp"

namespace dcf::api::testing {

// The configuration store of this test process on the Redis pair: the station's tables and
// schemas, the example static file (one connector), loaded afresh by each call.
config::ConfigHandler& fresh_station_store();

// The RFID service on the simulated reader and the network manager of this process, built once
// (after fresh_station_store), before any fork.
void build_station_services();

// Besides those, what the set-up tabs read, as the supervisor builds it before it forks: the
// charging side, OCPP key store and cloud link on the Redis pair, the system figures, and the
// release version "2.4.1". Built once.
void build_setup_tab_services();

// Runs `body` in a forked child and returns the JSON value it produced (written back through a
// pipe); a child that fails gives {"child failed": status}.
Json in_child(const std::function<Json()>& body);

// What a call gave: {"data": value} or {"error": the ApiException's text}.
Json outcome(const ChargeboxApi& api, const ApiCommand& command);

// A command API of its own per test, listening on the Redis pair's volatile server with every
// command of the station registered; the listener is subscribed when SetUp returns.
class ApiOnPair : public ::testing::Test {
 protected:
  void SetUp() override { start(ApiConfig{}); }
  void TearDown() override;
  // Replaces the API by one with these settings.
  void start(ApiConfig config);
  // Waits until `n` clients subscribe to `channel` on the volatile server.
  static bool wait_for_subscribers(const std::string& channel, int n);

  std::unique_ptr<redis_utils::RedisInterface> _volatile;
  std::unique_ptr<redis_utils::RedisInterface> _persistent;
  std::unique_ptr<ChargeboxApi> _api;
};

}  // namespace dcf::api::testing
