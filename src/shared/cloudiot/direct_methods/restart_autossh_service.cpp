#include "cloudiot/direct_methods/restart_autossh_service.hpp"

#include "toolbox/systemctl.hpp"

namespace dcf::cloudiot {

RestartAutosshServiceMethodHandler::RestartAutosshServiceMethodHandler()
    : DirectMethod("RestartAutosshServiceMethodHandler") {}

toolbox::Json RestartAutosshServiceMethodHandler::_execute(const toolbox::Json& /*payload*/,
                                                           int /*connector_id*/) {
  toolbox::Systemctl(_log).restart_service("autossh");
  return answer_record("OK", 200);
}

}  // namespace dcf::cloudiot
