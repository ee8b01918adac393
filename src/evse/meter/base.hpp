#pragma once

#include <string>
#include <string_view>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

// The channel on which a connector's meter announces each sample; the connector id replaces the
// braces.
inline constexpr std::string_view METER_UPDATE_CHANNEL = "meter-{}:update";

// One value per phase: the map {"L1": ..., "L2": ..., "L3": ...} of the meter views.
struct PhaseValues {
  double L1 = 0.0;
  double L2 = 0.0;
  double L3 = 0.0;

  bool operator==(const PhaseValues&) const = default;
};
void to_json(toolbox::Json& json, const PhaseValues& values);

// The meter of one connector. Its measures live in Redis under hash_key() in both servers: the
// instant values in the volatile one, the lifelong energy register in the persistent one.
class BaseMeter {
 public:
  static constexpr std::string_view _hash_key_fmt = "meter-{}";

  virtual ~BaseMeter() = default;
  BaseMeter(const BaseMeter&) = delete;
  BaseMeter& operator=(const BaseMeter&) = delete;

  // "meter-<conn_id>"
  const std::string& hash_key() const { return _hash_key; }
  int conn_id() const { return _conn_id; }

  virtual PhaseValues get_intensity() = 0;
  virtual PhaseValues get_power() = 0;
  virtual PhaseValues get_voltage() = 0;
  virtual double get_total_imported() = 0;
  virtual double get_total_exported() = 0;

 protected:
  // `class_name` names the logger: "<class_name>-<conn_id>".
  BaseMeter(std::string_view class_name, int conn_id);

  log::Logger& _logger;
  redis_utils::RedisInterface _ri_volatile;
  redis_utils::RedisInterface _ri_persistent;
  const int _conn_id;

 private:
  BaseMeter(std::string_view class_name, int conn_id, const config::StoreSockets& sockets);

  const std::string _hash_key;
};

// A channel or key pattern with the connector id in place of its braces.
std::string with_conn_id(std::string_view pattern, int conn_id);

}  // namespace dcf::evse
