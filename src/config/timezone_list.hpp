#pragma once

#include <string>

#include "toolbox/syscaller.hpp"

namespace dcf::morlan::config {

// Whether the operating system lists `timezone` as a time zone ("timedatectl list-timezones"),
// compared with each line exactly, letter case included. Asks anew at every call. A listing that
// fails is logged on "TimezoneSetter" and answers false; a failure of the runner itself is thrown.
bool timezone_exists(const std::string& timezone);
bool timezone_exists(const std::string& timezone, const toolbox::SysCaller& runner);

}  // namespace dcf::morlan::config
