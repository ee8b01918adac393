#include "src/evse/evse.hpp"

namespace dcf::evse {

void Evse::run() {
  _logger.critical("Running Evse process");
  _logger.critical("Evse process finished");
}

}  // namespace dcf::evse
