#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ocpp16/handlers/smart_charging_profiles_handler.hpp"
#include "ocpp16/handlers/transactions_cache_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp16::testing {

using toolbox::Json;

// A TxDefaultProfile 1 at stack level 0, Absolute from 2024-01-01T00:00:00Z, 16 A from 0 s, with
// `patch` merged in (a null member removes one).
inline Json profile_map(const Json& patch = Json::object()) {
  Json map = toolbox::parse_json(R"({"charging_profile_id": 1, "stack_level": 0,
      "charging_profile_purpose": "TxDefaultProfile", "charging_profile_kind": "Absolute",
      "charging_schedule": {"charging_rate_unit": "A",
        "charging_schedule_period": [{"start_period": 0, "limit": 16}],
        "start_schedule": "2024-01-01T00:00:00Z"}})");
  if (patch.is_object()) {
    map.merge_patch(patch);
  }
  return map;
}

inline ChargingProfile make_profile(const Json& patch = Json::object()) {
  return SmartChargingProfilesHandler::deserialize_charging_profile(profile_map(patch));
}

// The profile ids stored on a connector, sorted.
inline std::vector<std::string> stored_profile_ids(const redis_utils::RedisInterface& ri,
                                                   std::int64_t conn_id) {
  std::vector<std::string> ids;
  for (const auto& [field, value] :
       ri.hgetall(SmartChargingProfilesHandler::_profile_key(conn_id), {.conversion = false})) {
    ids.push_back(field.get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The store of a two-connector station on the Redis pair's persistent server, emptied first,
// with a transactions cache on the same server.
class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dcf::testing::RedisPair::get().flush_all(); }

  // Caches a transaction on the connector (without its keep-alive).
  void cache_transaction(std::int64_t conn_id, std::optional<std::int64_t> transaction_id) {
    tc.add_transaction(conn_id, transaction_id, "TAG-1", false);
  }
  std::vector<std::string> stored_ids(std::int64_t conn_id) const {
    return stored_profile_ids(ri, conn_id);
  }
  std::string stored_text(std::int64_t conn_id, std::int64_t profile_id) const {
    const Json value = ri.hget(SmartChargingProfilesHandler::_profile_key(conn_id),
                               std::to_string(profile_id), {.conversion = false});
    return value.is_string() ? value.get<std::string>() : std::string();
  }
  void store_raw(std::int64_t conn_id, const std::string& field, const std::string& text) const {
    ri.hset(SmartChargingProfilesHandler::_profile_key(conn_id), field, Json(text),
            redis_utils::ConversionOptions{.conversion = false});
  }

  redis_utils::RedisInterface ri{dcf::testing::RedisPair::get().persistent_socket()};
  dcf::testing::RecordingMeasurer ma;
  TransactionsCacheHandler tc{dcf::testing::RedisPair::get().persistent_socket(), ma};
  SmartChargingProfilesHandler store{tc, 2, dcf::testing::RedisPair::get().persistent_socket()};
};

}  // namespace dcf::ocpp16::testing
