#include "sim/devices/loopback_model.hpp"

#include <algorithm>
#include <stdexcept>

namespace dcf::sim {

LoopbackModel::LoopbackModel(const ModelOptions& options) {
  const auto found = options.find("devices");
  std::string_view list = found == options.end() ? "0.0" : std::string_view(found->second);
  while (!list.empty()) {
    const auto plus = list.find('+');
    const std::string_view item = list.substr(0, plus);
    const auto dot = item.find('.');
    if (dot == std::string_view::npos) {
      throw std::invalid_argument("bad SPI device of loopback: " + std::string(item));
    }
    _devices.push_back(
        SpiAddress{static_cast<int>(parse_knob_integer("bus", item.substr(0, dot))),
                   static_cast<int>(parse_knob_integer("device", item.substr(dot + 1)))});
    list = plus == std::string_view::npos ? std::string_view() : list.substr(plus + 1);
  }
}

void LoopbackModel::spi_transfer(SpiAddress device, SpiKind kind, std::span<const std::uint8_t> out,
                                 std::span<std::uint8_t> in) {
  switch (kind) {
    case SpiKind::write:
      _written[device].assign(out.begin(), out.end());
      break;
    case SpiKind::read: {
      const auto& last = _written[device];
      std::copy_n(last.begin(), std::min(last.size(), in.size()), in.begin());
      break;
    }
    case SpiKind::xfer:
      std::copy(out.begin(), out.end(), in.begin());
      break;
  }
}

}  // namespace dcf::sim
