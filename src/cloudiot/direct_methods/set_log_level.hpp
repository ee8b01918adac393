#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "set_log_level": applies the loaded "log_level" to every logger of this process (the
// supervisor) at once; with "persist" also stores it as BASIC log_level, as loaded (only the
// members given), so that every process starts with it.
class SetLogLevelMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  SetLogLevelMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
