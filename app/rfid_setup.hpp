#pragma once

#include <optional>
#include <string_view>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::app {

// The factory creation time as the static file writes it: "%Y-%m-%d %H:%M:%S", with or without
// a fraction of a second (1 to 6 digits); none for any other text.
std::optional<toolbox::DateTime> parse_creation_timestamp(std::string_view text);

// The supervisor's RFID set-up, before it forks: the reader thread's enable function (the
// setting RFID rfid_enable, read at every pass), the service's reader settings (the static
// properties INTERNAL rfid_spi and rfid_gpio), the service itself, the process's Authorization
// with its card-read handling bound to the service's announcements, and the end of the automatic
// registration period one day after PRODUCTION creation_timestamp. A creation time that cannot
// be read is logged as an error naming the property; no deadline is written then.
void configure_rfid(log::Logger& logger, config::ConfigHandler& store);

}  // namespace dcf::app
