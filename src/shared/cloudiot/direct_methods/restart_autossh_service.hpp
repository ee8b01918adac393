#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::cloudiot {

// "restart_autossh_service": restarts the reverse tunnel's unit at once, whether or not the
// tunnel may run now (the next tunnel check of the system thread decides that again). Answers
// "OK" whatever systemctl's exit code; the runner's log line on the handler's logger tells it.
class RestartAutosshServiceMethodHandler : public DirectMethod {
 public:
  RestartAutosshServiceMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::cloudiot
