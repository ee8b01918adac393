#include "src/evse/charge/charge_time.hpp"

#include <ctime>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse {

UtcTime utc_now() {
  return std::chrono::round<std::chrono::microseconds>(platform::clock().system_now());
}

std::string format_utc(UtcTime time, const std::string& format) {
  // The fields by the program's own arithmetic: no time_t, which ends in 2038 on a 32-bit board.
  const std::tm parts = platform::utc_fields(std::chrono::floor<std::chrono::seconds>(time));
  std::string out(64, '\0');
  for (;;) {
    const size_t n = std::strftime(out.data(), out.size(), format.c_str(), &parts);
    if (n > 0 || format.empty() || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
}

UtcTime parse_utc(std::string_view text, const std::string& format) {
  const std::string owned(text);
  std::tm parts{};
  const char* rest = ::strptime(owned.c_str(), format.c_str(), &parts);
  if (rest == nullptr || *rest != '\0') {
    throw dcf::ValueError("time data '" + owned + "' does not match format '" + format + "'");
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(platform::utc_instant(parts));
}

}  // namespace dcf::evse
