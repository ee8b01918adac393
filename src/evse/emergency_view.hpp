#pragma once

#include <optional>
#include <string_view>

#include "src/evse/threads/emergency_type.hpp"

namespace dcf::evse {

// What the charging process's main loop uses of its emergency thread.
class EmergencyView {
 public:
  virtual ~EmergencyView() = default;
  // The emergency detected and not yet reset, read without a lock.
  virtual std::optional<threads::EmergencyType> detected_emergency() const = 0;
  // Clears the detected emergency, so that a new one can be detected.
  virtual void reset() = 0;
  // The state that is about to become current, by name ("T18"); the thread judges its
  // conditions by it.
  virtual void set_current_state(std::string_view state_name) = 0;
  // An exchange of the main loop with the power stage failed after all its attempts. During a
  // session that is the stage's silence: it is latched as the station's emergency at once, the
  // output at 0 A. True when latched now; false outside a session or when an emergency is
  // flagged already.
  virtual bool name_power_stage_failure() = 0;
};

// What the charging process's main loop uses of its LED controller.
class LedCacheView {
 public:
  virtual ~LedCacheView() = default;
  // Forgets the last LED command sent, so that the next one is sent even if unchanged.
  virtual void reset_cache() = 0;
};

}  // namespace dcf::evse
