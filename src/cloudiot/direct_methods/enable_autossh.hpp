#pragma once

#include <cstdint>

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "enable_autossh": lets a toggleable reverse tunnel run for "minutes" from now (0 or less ends
// it at the next tunnel check); refused while NETWORK ssh_toggleable is 0. The system thread's
// tunnel check starts and stops the service.
class EnableAutosshMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  // The longest time one call may open the tunnel for: a day, enough for a whole day of remote
  // service without renewal, short enough that a tunnel nobody closes ends by itself. A longer
  // time is answered 400 "Invalid argument" and changes nothing.
  static constexpr int64_t MAX_MINUTES = 24 * 60;

  EnableAutosshMethodHandler();

  // "minutes" as a whole number: an integer as it is, a number with a fraction cut toward zero,
  // true and false as 1 and 0, a text holding a whole decimal number (blanks around it allowed).
  // dcf::ValueError for anything else, and for a value beyond 64 bits.
  static int64_t minutes_of(const toolbox::Json& value);

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
