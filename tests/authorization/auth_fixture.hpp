#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "config/handler.hpp"
#include "config/observed_property.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "src/authorization/auth.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::authorization::testing {

using toolbox::Json;

// The configuration store of this test process on the Redis pair, with two connectors; the
// authorisation service configured on the same servers.
config::ConfigHandler& station();

// Clients of the pair, for looking behind the service.
const redis_utils::RedisInterface& volatile_ri();
const redis_utils::RedisInterface& persistent_ri();

// The stored text of a key, or null.
Json raw(const std::string& key);

// Drops the pooled connections of this process to the server of `ri` that a stop or restart of
// that server has cut, so that the next command gets a live one.
void drop_broken_connections(const redis_utils::RedisInterface& ri);

// Runs `body` while the volatile server is stopped, then starts it again (empty) and drops the
// connections the stop has cut.
void with_volatile_server_stopped(const std::function<void()>& body);

// Every test starts on empty servers with the switches at their defaults (RFID on, OCPP and
// payment off, both connectors unlocked), a manual clock in place and the lines of the
// "Authorization" logger recorded.
class AuthTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  Authorization& auth() { return Authorization::instance(); }
  // Writes a user setting and waits until the service's mirrors show it.
  void set_switch(const std::string& section, const std::string& pty, const Json& value,
                  config::ConnId conn_id = {});
  // Stores a text under a connector's request key.
  void store_text(int conn_id, const std::string& text);
  bool logged(int level, const std::string& message) const { return log->contains(level, message); }

  platform::ManualClock clock;
  std::unique_ptr<platform::ScopedClock> clock_scope;
  std::unique_ptr<dcf::testing::LogCapture> log;
};

}  // namespace dcf::authorization::testing
