#pragma once

#include <optional>
#include <string>

#include "toolbox/syscaller.hpp"

namespace dcf::morlan::config {

// Whether the operating system lists `timezone` as a time zone ("timedatectl list-timezones"),
// compared with each line exactly, letter case included. Asks anew at every call. A listing that
// fails, the tool missing included, is logged on "TimezoneSetter" ("Failed to list timezones: "
// and the reason) and answers none: the zone could not be checked.
std::optional<bool> timezone_exists(const std::string& timezone);
std::optional<bool> timezone_exists(const std::string& timezone, const toolbox::SysCaller& runner);

}  // namespace dcf::morlan::config
