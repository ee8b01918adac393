#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cloudiot/direct_method.hpp"
#include "src/authorization/authorization.hpp"
#include "tests/external_pty/world.hpp"

namespace dcf::morlan::cloudiot::testing {

using toolbox::Json;

// An answer record {"payload": ..., "status": ...}.
Json answer(const Json& payload, int status);

// The cloud commands on the external property interface's test world (the Redis pair, a
// station of two connectors, the real store and interface), with the live-record reads and the
// charge authorisation on the same servers. Every test starts on empty servers.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  void SetUp() override;

  // The stored text of a connector's user setting, or null when nothing is stored.
  Json stored_setting(const std::string& section, const std::string& pty, int conn_id) const;
  // Writes a station-wide user setting and waits until the authorisation's mirror shows it.
  void set_switch(const std::string& pty, const Json& value);
  // Writes fields of the connector's live charge record.
  void live_record(int conn_id, const Json& fields);

  authorization::Authorization& auth() { return authorization::Authorization::instance(); }

  config::testing::World& world;
};

}  // namespace dcf::morlan::cloudiot::testing
