#include "sim/comm_module/car/limits.hpp"

#include <array>

namespace dcf::sim::car {
namespace {

struct Standard {
  std::string_view name;
  double iso_s;
  double din_s;
};

// In the order of Limit.
constexpr std::array<Standard, 10> STANDARDS = {{
    {"communication_setup", 20, 20},
    {"authorization", 60, 60},
    {"charge_parameter", 60, 60},
    {"cable_check", 40, 38},
    {"pre_charge", 7, 7},
    {"power_delivery", 5, 5},
    {"message", 2, 2},
    {"current_demand", 0.25, 0.25},
    {"dc_update", 0.5, 0.5},
    {"sequence", 60, 60},
}};

}  // namespace

std::string_view limit_name(Limit limit) {
  return STANDARDS[static_cast<std::size_t>(limit)].name;
}

std::optional<Limit> limit_named(std::string_view name) {
  for (std::size_t i = 0; i < STANDARDS.size(); ++i) {
    if (STANDARDS[i].name == name) {
      return static_cast<Limit>(i);
    }
  }
  return std::nullopt;
}

double standard_seconds(Limit limit, bool iso) {
  const Standard& standard = STANDARDS[static_cast<std::size_t>(limit)];
  return iso ? standard.iso_s : standard.din_s;
}

double Limits::seconds(Limit limit) const {
  const auto found = _loosened.find(limit);
  return found != _loosened.end() ? found->second : standard_seconds(limit, _iso);
}

std::chrono::nanoseconds Limits::duration(Limit limit) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds(limit)));
}

}  // namespace dcf::sim::car
