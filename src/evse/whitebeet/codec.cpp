#include "src/evse/whitebeet/codec.hpp"

#include <fmt/format.h>

#include <cmath>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet {
namespace {

std::int64_t integer_part(double value) {
  if (!std::isfinite(value)) {
    throw dcf::OverflowError("cannot convert " + toolbox::format_float(value) + " to an integer");
  }
  const double truncated = std::trunc(value);
  // Beyond 2^63 nothing fits the field anyway.
  if (std::fabs(truncated) >= 9223372036854775808.0) {
    throw dcf::OverflowError(
        fmt::format("number {} does not fit 0 to 65535", toolbox::format_float(truncated)));
  }
  return static_cast<std::int64_t>(truncated);
}

Exponential pack(std::int64_t number, std::int64_t power) {
  if (number < 0 || number > 0xFFFF) {
    throw dcf::OverflowError(fmt::format("number {} does not fit 0 to 65535", number));
  }
  if (power < 0 || power > 0xFF) {
    throw dcf::OverflowError(fmt::format("power of ten {} does not fit 0 to 255", power));
  }
  return {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number & 0xFF),
          static_cast<std::uint8_t>(power)};
}

Exponential reduce_and_pack(std::int64_t number) {
  std::int64_t power = 0;
  while (number != 0 && number % 10 == 0 && power < 3) {
    number /= 10;
    ++power;
  }
  return pack(number, power);
}

}  // namespace

Exponential value_to_exponential(const ExponentialInput& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return reduce_and_pack(*integer);
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return reduce_and_pack(integer_part(*real));
  }
  const auto& [number, power] = std::get<std::pair<std::int64_t, std::int64_t>>(value);
  return pack(number, power);
}

std::string Number::text() const {
  return is_integer() ? std::to_string(std::get<std::int64_t>(_value))
                      : toolbox::format_float(std::get<double>(_value));
}

void append_exponential(Bytes& out, const ExponentialInput& value) {
  const Exponential field = value_to_exponential(value);
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace dcf::evse::whitebeet
