#include "app/volatile_store_start.hpp"

#include <string>
#include <utility>
#include <vector>

#include "src/evse/meter/software_meter.hpp"

namespace dcf::app {

void empty_volatile_store_for_start(const redis_utils::RedisInterface& store) {
  const redis_utils::ConversionOptions raw{.conversion = false};
  std::vector<std::pair<std::string, redis_utils::Json>> kept;
  for (const std::string& key : store.keys("charge-*:current")) {
    redis_utils::Json mapping = redis_utils::Json::object();
    for (const auto& [field, value] : store.hgetall(key, raw)) {
      mapping[field.get<std::string>()] = value;
    }
    kept.emplace_back(key, std::move(mapping));
  }
  for (const std::string& key : store.keys("meter-[0-9]*")) {
    const redis_utils::Json count = store.hget(key, evse::SoftwareMeter::COUNT_FIELD, raw);
    if (!count.is_null()) {
      kept.emplace_back(key,
                        redis_utils::Json{{std::string(evse::SoftwareMeter::COUNT_FIELD), count}});
    }
  }
  store.flushdb();
  for (const auto& [key, mapping] : kept) {
    if (!mapping.empty()) {
      store.hset(key, mapping, raw);
    }
  }
}

}  // namespace dcf::app
