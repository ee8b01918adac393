#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/scoped_tz.hpp"

namespace dcf::system::testing {

// A SIGTERM to the test program is only counted, so that the reboot's signal to its own process
// can be seen: the count since the last call.
int took_sigterm();

// Sets TZ for the life of the object and restores the earlier value.
using ScopedTz = dcf::testing::ScopedTz;

// Seconds since the epoch of a local "%Y-%m-%d %H:%M:%S" time in the present TZ, plus
// `fraction`; `isdst` picks one of the two readings of a time that occurs twice.
double local_epoch(const std::string& text, double fraction = 0.0, int isdst = -1);

// The raw text of one field of a hash on the server, or none.
std::optional<std::string> raw_field(const redis_utils::RedisInterface& ri, std::string_view hash,
                                     std::string_view field);

}  // namespace dcf::system::testing
