#include "sim/comm_module/station_requests.hpp"

#include <stdexcept>

namespace dcf::sim {
namespace {

// The highest isolation level and station status the module knows.
constexpr std::uint8_t LAST_ISOLATION = 4;
constexpr std::uint8_t LAST_STATUS = 6;

// Reads one payload field by field; every read past the end throws std::out_of_range.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> payload) : _payload(payload) {}

  std::uint8_t u8() {
    if (_at >= _payload.size()) {
      throw std::out_of_range("payload too short");
    }
    return _payload[_at++];
  }
  PhysicalValue value() {
    const PhysicalValue read = read_physical(_payload, _at);
    _at += 3;
    return read;
  }
  // A presence byte (00 or 01, else std::invalid_argument) and the value behind it.
  std::optional<PhysicalValue> optional_value() {
    const std::uint8_t presence = u8();
    if (presence > 1) {
      throw std::invalid_argument("presence byte neither 00 nor 01");
    }
    return presence == 1 ? std::optional(value()) : std::nullopt;
  }
  std::uint8_t at_most(std::uint8_t last) {
    const std::uint8_t read = u8();
    if (read > last) {
      throw std::invalid_argument("value out of range");
    }
    return read;
  }
  bool at_end() const { return _at == _payload.size(); }

 private:
  std::span<const std::uint8_t> _payload;
  std::size_t _at = 0;
};

// The record read by `read`, or nothing when the payload does not fit it exactly.
template <typename Record, typename Read>
std::optional<Record> whole(std::span<const std::uint8_t> payload, Read read) {
  try {
    Reader reader(payload);
    Record record = read(reader);
    return reader.at_end() ? std::optional(record) : std::nullopt;
  } catch (const std::logic_error&) {  // out_of_range and invalid_argument
    return std::nullopt;
  }
}

}  // namespace

std::optional<DcLimits> read_dc_limits(std::span<const std::uint8_t> payload) {
  return whole<DcLimits>(payload, [](Reader& r) {
    DcLimits limits{};
    limits.isolation = r.at_most(LAST_ISOLATION);
    limits.min_voltage = r.value();
    limits.min_current = r.value();
    limits.max_voltage = r.value();
    limits.max_current = r.value();
    limits.max_power = r.value();
    limits.tolerance = r.optional_value();
    limits.ripple = r.value();
    limits.status = r.at_most(LAST_STATUS);
    return limits;
  });
}

std::optional<DcUpdate> read_dc_update(std::span<const std::uint8_t> payload) {
  return whole<DcUpdate>(payload, [](Reader& r) {
    DcUpdate update{};
    update.isolation = r.at_most(LAST_ISOLATION);
    update.present_voltage = r.value();
    update.present_current = r.value();
    update.max_voltage = r.optional_value();
    update.max_current = r.optional_value();
    update.max_power = r.optional_value();
    update.status = r.at_most(LAST_STATUS);
    return update;
  });
}

std::vector<std::uint8_t> dc_parameters_answer(const DcLimits& limits, const DcUpdate* update) {
  std::vector<std::uint8_t> answer{0x00, limits.isolation};
  for (const PhysicalValue value : {limits.min_voltage, limits.min_current, limits.max_voltage,
                                    limits.max_current, limits.max_power}) {
    append(answer, value);
  }
  answer.push_back(limits.tolerance ? 0x01 : 0x00);
  if (limits.tolerance) {
    append(answer, *limits.tolerance);
  }
  append(answer, limits.ripple);
  for (const PhysicalValue* present :
       {update ? &update->present_voltage : nullptr, update ? &update->present_current : nullptr}) {
    answer.push_back(present != nullptr ? 0x01 : 0x00);
    if (present != nullptr) {
      append(answer, *present);
    }
  }
  answer.push_back(update ? update->status : limits.status);
  return answer;
}

std::optional<bool> read_verdict(std::span<const std::uint8_t> payload) {
  return whole<bool>(payload, [](Reader& r) { return r.at_most(1) == 0; });
}

std::optional<StationNotice> read_station_notice(std::span<const std::uint8_t> payload) {
  return whole<StationNotice>(payload, [](Reader& r) {
    const bool renegotiation = r.at_most(1) == 1;
    const std::uint8_t high = r.u8();
    return StationNotice{renegotiation, static_cast<std::uint16_t>(high << 8 | r.u8())};
  });
}

std::optional<std::uint16_t> first_schedule_tuple(std::span<const std::uint8_t> payload) {
  // Code, the count of tuples, then the first tuple's id.
  if (payload.size() < 4 || payload[1] == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
}

}  // namespace dcf::sim
