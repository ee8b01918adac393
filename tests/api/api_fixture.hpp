#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "api/chargebox.hpp"
#include "config/handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"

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

// Forks the supervisor's side of the command API: a child that runs `prepare` (its clock, its
// zone), then serves every command of the station on the Redis pair's volatile server until it
// is killed, or its parent ends. Returns once the child's listener is subscribed (an empty handle
// if never: that child is already killed and reaped). `register_first` registers commands before
// the station's, so one of them can stand in for the station's command of its name.
dcf::testing::Child start_supervisor_side(
    const std::function<void()>& prepare = {},
    const std::function<void(ChargeboxApi&)>& register_first = {});

// A command API of this process that only calls (its own listener stopped at once), with every
// command of the station registered.
std::unique_ptr<ChargeboxApi> make_station_caller(ApiConfig config = {});

// Runs `body` in a forked child and returns the JSON value it produced (written back through a
// pipe); a child that fails gives {"child failed": status}, one that gives no answer within two
// minutes is killed and gives {"child failed": "no answer within the patience"}.
Json in_child(const std::function<Json()>& body);

// Another process that calls the command API for the test. in_child forks at the call, which is
// safe only while every other thread of the test takes part in the fork gate (a thread that does
// not may hold a lock at the fork, which the child then waits for for ever); this one forks when
// made, before the test starts such threads, and is handed each command through a pipe.
class CallerProcess {
 public:
  explicit CallerProcess(const ChargeboxApi& api);
  // Ends the process (at the end of its input, else killed after the patience).
  ~CallerProcess();
  CallerProcess(const CallerProcess&) = delete;
  CallerProcess& operator=(const CallerProcess&) = delete;

  // outcome() of the command, called in the other process; in_child's "child failed" when no
  // answer comes.
  Json call(const ApiCommand& command);

 private:
  dcf::testing::Child _child;
  int _to = -1;          // a command per line
  int _from = -1;        // an outcome per line
  std::string _pending;  // read past the last outcome
};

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

 public:
  // Waits until `n` clients subscribe to `channel` on the volatile server.
  static bool wait_for_subscribers(const std::string& channel, int n);

 protected:
  std::unique_ptr<redis_utils::RedisInterface> _volatile;
  std::unique_ptr<redis_utils::RedisInterface> _persistent;
  std::unique_ptr<ChargeboxApi> _api;
};

}  // namespace dcf::api::testing
