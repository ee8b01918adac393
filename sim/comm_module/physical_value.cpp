#include "sim/comm_module/physical_value.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace dcf::sim {
namespace {

constexpr std::int64_t LOW = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t HIGH = std::numeric_limits<std::int16_t>::max();

// 10^power as the double nearest to it, as the module's readers take it.
double ten_to(int power) {
  return std::strtod(("1e" + std::to_string(power)).c_str(), nullptr);
}

}  // namespace

double PhysicalValue::value() const {
  return number * ten_to(power);
}

PhysicalValue PhysicalValue::whole(std::int64_t value) {
  std::int64_t number = value;
  int power = 0;
  while ((number < LOW || number > HIGH) && number % 10 == 0 && power < 127) {
    number /= 10;
    ++power;
  }
  if (number < LOW || number > HIGH) {
    throw std::invalid_argument(std::to_string(value) + " has no 16-bit number");
  }
  return {static_cast<std::int16_t>(number), static_cast<std::int8_t>(power)};
}

PhysicalValue PhysicalValue::real(double value) {
  for (int power = 1; power <= 30; ++power) {
    const double number = std::round(value * std::pow(10.0, power));
    if (number >= LOW && number <= HIGH &&
        PhysicalValue{static_cast<std::int16_t>(number), static_cast<std::int8_t>(-power)}
                .value() == value) {
      return {static_cast<std::int16_t>(number), static_cast<std::int8_t>(-power)};
    }
  }
  throw std::invalid_argument(std::to_string(value) + " has no 16-bit number and negative power");
}

PhysicalValue PhysicalValue::of(double value) {
  const double tenths = std::round(value * 10);
  if (std::fmod(tenths, 10) == 0) {
    return whole(static_cast<std::int64_t>(tenths / 10));
  }
  if (tenths >= LOW && tenths <= HIGH) {
    return {static_cast<std::int16_t>(tenths), -1};
  }
  return whole(std::llround(value));
}

void append(std::vector<std::uint8_t>& out, PhysicalValue value) {
  const auto number = static_cast<std::uint16_t>(value.number);
  out.push_back(static_cast<std::uint8_t>(number >> 8));
  out.push_back(static_cast<std::uint8_t>(number & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value.power));
}

PhysicalValue read_physical(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + 3 > bytes.size()) {
    throw std::out_of_range("a physical value runs past the payload's end");
  }
  return {static_cast<std::int16_t>(bytes[at] << 8 | bytes[at + 1]),
          static_cast<std::int8_t>(bytes[at + 2])};
}

}  // namespace dcf::sim
