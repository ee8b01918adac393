#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "src/evse/framing/framingapidef.hpp"

// The module's physical values: a 16-bit number and an 8-bit power of ten, value = number x
// 10^power. The station writes both unsigned and reads both signed (two's complement).
namespace dcf::evse::whitebeet {

using framing::Bytes;
using framing::ByteView;

// What the encoder takes: an integer (up to three trailing zeros move into the power of ten), a
// floating-point value (its integer part, toward zero) or a pair (number, power) written as it is.
using ExponentialInput = std::variant<std::int64_t, double, std::pair<std::int64_t, std::int64_t>>;
// What the reader gives: an integer for a power of ten of 0 or more, a double below.
using PhysicalValue = std::variant<std::int64_t, double>;

using Exponential = std::array<std::uint8_t, 3>;

// An argument that may be an integer or a floating-point number, which print apart (5, 5.0).
class Number {
 public:
  template <std::integral T>
  Number(T value) : _value(static_cast<std::int64_t>(value)) {}  // NOLINT: implicit by design
  template <std::floating_point T>
  Number(T value) : _value(static_cast<double>(value)) {}  // NOLINT: implicit by design
  Number(bool) = delete;

  bool is_integer() const { return std::holds_alternative<std::int64_t>(_value); }
  double as_double() const {
    return is_integer() ? static_cast<double>(std::get<std::int64_t>(_value))
                        : std::get<double>(_value);
  }
  const std::variant<std::int64_t, double>& value() const { return _value; }
  // "100", "5.0", "99.99"
  std::string text() const;

 private:
  std::variant<std::int64_t, double> _value;
};

// The three bytes of the field. dcf::OverflowError when the number does not fit 0 to 65535 or
// the power 0 to 255 (every negative value), or a floating-point value is not finite or too
// large for an integer.
Exponential value_to_exponential(const ExponentialInput& value);
// The same, appended to `out`.
void append_exponential(Bytes& out, const ExponentialInput& value);

}  // namespace dcf::evse::whitebeet
