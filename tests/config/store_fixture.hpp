#pragma once

#include <string>

#include "config/handler.hpp"
#include "redis_utils/redis_interface.hpp"

namespace dcf::config::testing {

// The store configured once per test process, on the Redis pair, with two connectors and a
// small property table of its own (sections BASIC, INSTALLATION, NETWORK for user settings;
// OCPP, NETWORK for run-time values; INTERNAL, IOT for static data).
ConfigHandler& store();

// The schema the store's finder gives for "ocpp", a name no table holds.
const schema::Schema& ocpp_schema();
// The store's schema finder: "ocpp", and "power" (integer 0 to 22000), "max_power" (number 0 to
// 50000), "inst_type" (0, 1 or 2), "timezone" (text or null).
const schema::Schema* find_schema(std::string_view pty);

// Clients of the two servers, for looking behind the store.
const redis_utils::RedisInterface& persistent();
const redis_utils::RedisInterface& volatile_server();

// The raw stored text of a key, or null.
Json raw(const redis_utils::RedisInterface& ri, const std::string& key);

// A subscription to "cfg_change" of one server, confirmed before the first write.
class NoticeReader {
 public:
  explicit NoticeReader(const redis_utils::RedisInterface& ri);
  // The text of the next notice (empty when none came within a few seconds).
  std::string next(double timeout_s = 5.0);

 private:
  redis_utils::PubSub _pubsub;
};

}  // namespace dcf::config::testing
