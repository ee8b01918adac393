#pragma once

#include <functional>

#include "log/logger.hpp"

namespace dcf::log {

// Called with each logger that the registry makes from then on, before anyone else gets it, so
// that a logger made at any time is fitted like those that existed when the logging service was
// configured; nullptr for none. It runs under the registry's lock and must not ask the registry
// for a logger.
void set_new_logger_hook(std::function<void(Logger&)> hook);

}  // namespace dcf::log
