#pragma once

#include <optional>
#include <vector>

#include "error_reporting/handler.hpp"
#include "src/evse/tstates/tbase.hpp"

namespace dcf::evse::tstates {

// End of the EVSE emergency branch: duty cycle 0 % on entry; once the power stage is in 34, its
// alarms are recorded once as station-wide faults; once it has released its interrupt line, the
// faults are resolved and the session ends.
class T34 : public TBase {
 public:
  static constexpr std::string_view NAME = "T34";
  explicit T34(const StateArgs& args);

 protected:
  void _do() override;

 private:
  std::optional<std::vector<morlan::stm32::ParsedAlarm>> _alarms;
  error_reporting::ErrorHandler _error_handler;
};

}  // namespace dcf::evse::tstates
