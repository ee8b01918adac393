#pragma once

#include <concepts>
#include <cstdint>
#include <string>

#include "toolbox/json.hpp"

namespace dcf::evse {

// A quantity as the car's messages and the constants give it: a whole number or a decimal, kept
// apart (a target of 133 and one of 133.0 are stored as given) and compared by value (60 equals
// 60.0).
class Number {
 public:
  constexpr Number() = default;
  template <std::integral T>
  requires(!std::same_as<T, bool>) constexpr Number(T value)
      : _whole(static_cast<int64_t>(value)) {}
  template <std::floating_point T>
  constexpr Number(T value) : _decimal(static_cast<double>(value)), _is_whole(false) {}

  // dcf::TypeError for a value that is not a number.
  static Number from_json(const toolbox::Json& value);

  constexpr bool is_whole() const { return _is_whole; }
  constexpr double value() const { return _is_whole ? static_cast<double>(_whole) : _decimal; }
  // The whole number held; only meaningful when is_whole().
  constexpr int64_t whole() const { return _whole; }

  friend constexpr bool operator==(Number a, Number b) { return a.value() == b.value(); }
  friend constexpr bool operator<(Number a, Number b) { return a.value() < b.value(); }

 private:
  int64_t _whole = 0;
  double _decimal = 0.0;
  bool _is_whole = true;
};

// A JSON integer or float, as the number is held.
void to_json(toolbox::Json& json, const Number& number);

// The printed form: 1000, 450.5, 133.0.
std::string to_string(const Number& number);

}  // namespace dcf::evse
