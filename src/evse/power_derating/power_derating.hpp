#pragma once

#include <mutex>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::evse {

// The station's maximum charging power, lowered with the processor temperature: the configured
// maximum up to "min_temp", a straight line down to "min_power" at "max_temp", the minimum above.
// It follows EVSE power_derating and SYSTEM cpu_temp through their change notices, and is in
// force from construction on, computed from the temperature stored then. A temperature that is
// not a number (a failed reading) keeps the maximum computed from the last one that was; before
// any was, the maximum is the configured minimum, and max_power() looks at the stored
// temperature again (at most once a STORE_LOOK_INTERVAL): the notice of the first reading may
// have come before this process listened.
class PowerDerating : public toolbox::Singleton<PowerDerating> {
 public:
  static constexpr double STORE_LOOK_INTERVAL = 1.0;  // s

  // W
  double max_power();

  // Handlers of the two change notices; each replaces its input and recomputes under _lock.
  void _set_power_derating_cfg(const toolbox::Json& value);
  void _set_cpu_temp(const toolbox::Json& value);

 private:
  friend class toolbox::Singleton<PowerDerating>;
  PowerDerating();

  // Called with _lock held.
  void _calculate_max_power();
  // Takes the stored temperature unless a number has come meanwhile; called without _lock.
  void _look_at_stored_temperature();

  mutable std::mutex _lock;  // guards every field below; not re-entrant
  config::ConfigHandler& _ch;
  log::Logger& _logger;
  toolbox::Json _pd_cfg;  // {"min_power", "max_power", "min_temp", "max_temp"}
  double _max_power = 0.0;
  toolbox::Json _cpu_temp;         // as received: a number of °C, or anything else
  bool _temperature_seen = false;  // a numeric temperature has been taken
  double _next_store_look = 0.0;   // monotonic s
};

}  // namespace dcf::evse
