#pragma once

#include <cstdint>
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
// any was, the maximum is the configured minimum.
class PowerDerating : public toolbox::Singleton<PowerDerating> {
 public:
  // W
  double max_power() const;

  // Handlers of the two change notices; each replaces its input and recomputes under _lock.
  void _set_power_derating_cfg(const toolbox::Json& value);
  void _set_cpu_temp(const toolbox::Json& value);

 private:
  friend class toolbox::Singleton<PowerDerating>;
  PowerDerating();

  // Called with _lock held.
  void _calculate_max_power();
  // The stored temperature, read again once the notices reach this instance: a write between
  // the first read and the subscription is not lost. A failed read keeps the first one.
  void _reread_cpu_temp();

  mutable std::mutex _lock;  // guards _pd_cfg, _cpu_temp and _max_power; not re-entrant
  config::ConfigHandler& _ch;
  log::Logger& _logger;
  toolbox::Json _pd_cfg;  // {"min_power", "max_power", "min_temp", "max_temp"}
  double _max_power = 0.0;
  toolbox::Json _cpu_temp;  // as received: a number of °C, or anything else
  bool _temperature_seen = false;  // a numeric temperature has been taken
  std::uint64_t _temp_notices = 0;  // temperature notices handled
};

}  // namespace dcf::evse
