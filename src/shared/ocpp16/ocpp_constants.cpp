/*
 * Converts between system clock instants and the UTC stamps of the OCPP messages, and checks the
 * header's tables while compiling. Both directions share TIME_FORMAT, so a formatted stamp parses
 * back to the same instant less its fraction of a second. The checks have no run-time cost: a
 * payload name missing from its registry or a unit row out of place stops the build.
 */
#include "ocpp16/ocpp_constants.hpp"

#include <time.h>

#include "ocpp/v16/families.hpp"
#include "platform/calendar.hpp"
#include "platform/clock.hpp"

namespace dcf::ocpp16 {

namespace {

constexpr bool requests_are_call_records() {
  for (std::string_view name : OutboundCallType::REQUESTS) {
    if (!ocpp::v16::call::Family::INDEX.find(name)) {
      return false;
    }
  }
  return true;
}

constexpr bool responses_are_answer_records() {
  for (std::string_view name : OutboundCallType::RESPONSES) {
    if (!ocpp::v16::call_result::Family::INDEX.find(name)) {
      return false;
    }
  }
  return true;
}

constexpr bool units_follow_measurand_order() {
  for (std::size_t i = 0; i < UNIT_OF_MEASURE_MAP.size(); ++i) {
    if (static_cast<std::size_t>(UNIT_OF_MEASURE_MAP[i].measurand) != i) {
      return false;
    }
  }
  // The loop alone would pass a table that lacks the last measurands, and unit_of_measure would
  // then read past its end.
  return UNIT_OF_MEASURE_MAP.size() == ocpp::v16::enum_members<Measurand>().size();
}

static_assert(requests_are_call_records(), "an outbound request the call registry lacks");
static_assert(responses_are_answer_records(), "an outbound answer the answer registry lacks");
static_assert(units_follow_measurand_order(), "unit_of_measure indexes by measurand");

}  // namespace

std::string format_time(std::chrono::system_clock::time_point instant) {
  // Floor goes to the earlier second even before 1970: half a second before the epoch gives
  // 23:59:59, not 00:00:00.
  const std::tm utc = platform::utc_fields(std::chrono::floor<std::chrono::seconds>(instant));
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, TIME_FORMAT.data(), &utc);
  return std::string(text, length);
}

std::string utc_now_text() {
  return format_time(platform::clock().system_now());
}

std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text) {
  std::tm utc{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), TIME_FORMAT.data(), &utc);
  // strptime stops where the format ends, so text left after the "Z" must be refused here.
  if (end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  // On the program's own calendar: timegm narrows to time_t, which ends in 2038 on a 32-bit board.
  using Instant = std::chrono::system_clock::time_point;
  const std::chrono::sys_seconds instant = platform::utc_instant(utc);
  if (instant < std::chrono::floor<std::chrono::seconds>(Instant::min()) ||
      instant > std::chrono::floor<std::chrono::seconds>(Instant::max())) {
    return std::nullopt;  // beyond what the clock's own instants hold (1677 to 2262)
  }
  return Instant(instant);
}

std::optional<std::string> end_stamp_within(std::optional<double> end, std::string_view start,
                                            std::chrono::system_clock::time_point now) {
  const auto began = parse_time(start);
  if (!end || !began) {
    return std::nullopt;
  }
  const auto ended = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(*end)));
  // With a start of 10:00:05Z, an end at 10:00:05.3 is kept and one at 10:00:04.9 gives none; an
  // end equal to `now` is kept.
  if (std::chrono::floor<std::chrono::seconds>(ended) < *began || ended > now) {
    return std::nullopt;
  }
  return format_time(ended);
}

}  // namespace dcf::ocpp16
