#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// A physical quantity as the module carries it in its V2G payloads, 3 bytes: a signed 16-bit
// number (high byte first) and a signed 8-bit power of ten, the value being number x 10^power.
// Signed as the car's own protocol carries it, whatever the host meant by its bytes.
namespace dcf::sim {

struct PhysicalValue {
  std::int16_t number = 0;
  std::int8_t power = 0;
  bool operator==(const PhysicalValue&) const = default;

  double value() const;
  // A whole number, its trailing zeros moved into the power while the number does not fit;
  // std::invalid_argument when it never does.
  static PhysicalValue whole(std::int64_t value);
  // A real with the first negative power whose number reads back as exactly `value`;
  // std::invalid_argument when there is none.
  static PhysicalValue real(double value);
  // The car's own quantities: `value` to a tenth, written as a whole number when it is one.
  static PhysicalValue of(double value);
};

void append(std::vector<std::uint8_t>& out, PhysicalValue value);
// The value at `at`; std::out_of_range when the bytes end before it.
PhysicalValue read_physical(std::span<const std::uint8_t> bytes, std::size_t at);

}  // namespace dcf::sim
