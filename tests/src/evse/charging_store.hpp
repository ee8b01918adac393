#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/handler.hpp"
#include "redis_utils/redis_interface.hpp"

namespace dcf::evse::testing {

// The station's configuration store in this test process, on the Redis pair, for a station of
// two connectors; the charging side's records are pointed at the same servers.
config::ConfigHandler& charging_store();

// The same after emptying both servers and loading the store as the station's start does
// (defaults stored, static data loaded).
config::ConfigHandler& fresh_charging_store();

// The folder of the connectors' synced keeps (SyncedKeep), emptied with the servers by
// fresh_charging_store; remove_synced_keeps empties it alone.
const std::filesystem::path& synced_keep_folder();
void remove_synced_keeps();

// Clients of the two servers, for looking behind the records.
const redis_utils::RedisInterface& volatile_server();
const redis_utils::RedisInterface& persistent_server();

// Every field of a hash as stored texts, in the server's order: {"field": "text", ...}.
toolbox::Json stored_hash(const redis_utils::RedisInterface& ri, const std::string& key);

// A fresh store whose two change listeners are known to deliver notices.
class ChargingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace dcf::evse::testing
