#pragma once

#include <chrono>
#include <string>

namespace dcf::platform {

// `when` as "YYYY-MM-DDTHH:MM:SSZ", on the program's own calendar (every year, every ABI).
std::string utc_iso_text(std::chrono::sys_seconds when);

}  // namespace dcf::platform
