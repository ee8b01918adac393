#pragma once

#include <string>
#include <vector>

#include "config/external_pty/external_pty.hpp"
#include "redis_utils/pubsub.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/device_simulator.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::config::testing {

// The environment of the interface in this test process, made once: the Redis pair, a station of
// two connectors with the real property tables and schemas, the version file "1.4.2", the
// connector timers, the RFID service on the device simulator's reader and the reboot scheduler.
struct World {
  static World& get();
  // Empties both servers, loads the configuration again and forgets the cached timers.
  void reset();

  ExternalPropertyInterface& epi;
  redis_utils::RedisInterface volatile_ri;
  redis_utils::RedisInterface persistent_ri;

 private:
  World();
};

// The twin report requests published on the one-shot channels of connectors 0 and 1, as
// "<conn_id>:<message>".
class TwinRequests {
 public:
  TwinRequests();
  // Waits until `count` requests have come (10 s at most), then returns every request that came
  // before an end marker published afterwards.
  std::vector<std::string> take(std::size_t count);

 private:
  redis_utils::RedisInterface& _ri;
  redis_utils::PubSub _sub;
};

}  // namespace dcf::config::testing
