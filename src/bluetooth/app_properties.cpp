#include "src/bluetooth/app_properties.hpp"

#include <algorithm>

#include "src/config/property_tables.hpp"

namespace dcf::morlan::bluetooth {

bool is_app_settable(std::string_view pty) {
  const auto in = [pty](const auto& names) {
    return std::find(names.begin(), names.end(), pty) != names.end();
  };
  return in(config::BLE_REPORTED_HOME) || in(config::BLE_REPORTED_CONFIG) || in(BLE_SETTABLE_EXTRA);
}

}  // namespace dcf::morlan::bluetooth
