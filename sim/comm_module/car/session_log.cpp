#include "sim/comm_module/car/session_log.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sim/comm_module/station_requests.hpp"

namespace dcf::sim::car {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += fmt::format("{:02x}", b);
  }
  return text;
}

std::optional<double> value_of(const std::optional<PhysicalValue>& value) {
  return value ? std::optional(value->value()) : std::nullopt;
}

// The nearest-rank 99th percentile; 0 without gaps.
double gap_p99_ms(std::vector<double> gaps) {
  if (gaps.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(gaps.size())));
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(rank - 1), gaps.end());
  return gaps[rank - 1];
}

}  // namespace

std::optional<StationUpdate> decode_update(std::span<const std::uint8_t> data) {
  const std::optional<DcUpdate> update = read_dc_update(data);
  if (!update) {
    return std::nullopt;
  }
  return StationUpdate{update->isolation,
                       update->present_voltage.value(),
                       update->present_current.value(),
                       value_of(update->max_voltage),
                       value_of(update->max_current),
                       value_of(update->max_power),
                       update->status};
}

void Range::take(double value) {
  low = seen ? std::min(low, value) : value;
  high = seen ? std::max(high, value) : value;
  seen = true;
}

SessionLog::SessionLog(std::vector<std::uint8_t> session_id, std::vector<std::uint8_t> evcc_id,
                       double initial_soc, double capacity_wh)
    : _session_id(std::move(session_id)),
      _evcc_id(std::move(evcc_id)),
      _initial_soc(initial_soc),
      _capacity_wh(capacity_wh) {}

void SessionLog::take(const StationUpdate& update, Clock::time_point at) {
  if (_last) {
    const double seconds = std::chrono::duration<double>(at - _last_at).count();
    _energy_wh += (_last->present_voltage * _last->present_current +
                   update.present_voltage * update.present_current) /
                  2 * seconds / 3600;
    _largest_gap_ms = std::max(_largest_gap_ms, seconds * 1000);
    _gaps_ms.push_back(seconds * 1000);
  }
  if (std::find(_statuses.begin(), _statuses.end(), update.status) == _statuses.end()) {
    _statuses.push_back(update.status);
  }
  for (const auto& [range, value] : {std::pair{&_max_voltage, update.max_voltage},
                                     {&_max_current, update.max_current},
                                     {&_max_power, update.max_power}}) {
    if (value) {
      range->take(*value);
    }
  }
  _last = update;
  _last_at = at;
  ++_updates;
}

double SessionLog::soc() const {
  return std::clamp(_initial_soc + _energy_wh / _capacity_wh * 100, 0.0, 100.0);
}

std::string SessionLog::json_line() const {
  toolbox::Json limits = toolbox::Json::object();
  for (const auto& [name, range] : {std::pair{"max_voltage", &_max_voltage},
                                    {"max_current", &_max_current},
                                    {"max_power", &_max_power}}) {
    limits[name] =
        range->seen ? toolbox::Json::array({range->low, range->high}) : toolbox::Json::array();
  }
  toolbox::Json line{
      {"session_id", hex(_session_id)},
      {"evcc_id", hex(_evcc_id)},
      {"first_soc", _initial_soc},
      {"last_soc", soc()},
      {"energy_wh", _energy_wh},
      {"updates", _updates},
      {"largest_gap_ms", _largest_gap_ms},
      {"gap_p99_ms", gap_p99_ms(_gaps_ms)},
      {"largest_above_demand",
       {{"current", std::max(0.0, _above_current)}, {"voltage", std::max(0.0, _above_voltage)}}},
      {"broken_limits", _broken},
      {"statuses", _statuses},
      {"limits", limits}};
  if (!_loosened.empty()) {
    line["loosened"] = _loosened;
  }
  line["ended"] = _ended;
  return toolbox::dump_json(line);
}

}  // namespace dcf::sim::car
