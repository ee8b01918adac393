#include "log/logger.hpp"
#include "src/evse/evse.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {

// Until the command protocol is in place, a request is only logged.
void Evse::_process_command(const toolbox::Json& msg) {
  _logger.debug("Command received: " + toolbox::dump_json(msg));
}

}  // namespace dcf::evse
