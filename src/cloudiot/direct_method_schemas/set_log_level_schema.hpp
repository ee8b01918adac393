#pragma once

#include "config/schema/schema.hpp"

namespace dcf::morlan::cloudiot {

// Schema for SetLogLevelMethodHandler: {"persist": boolean, false when absent, "log_level": the
// log-level setting's own object, required}. Undeclared members are refused at every depth.
const dcf::config::schema::Schema& set_log_level_schema();

}  // namespace dcf::morlan::cloudiot
