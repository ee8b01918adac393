#include "toolbox/misc/dict_math.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "toolbox/errors.hpp"
#include "toolbox/misc/safe_values.hpp"

namespace dcf::toolbox {
namespace {

enum class Op { Add, Mul };

bool is_number(const Json& v) {
  return v.is_number() || v.is_boolean();
}

// The value of an integer (booleans count as 0 and 1) that fits 64 signed bits.
std::optional<int64_t> small_int(const Json& v) {
  if (v.is_boolean()) {
    return int64_t{v.get<bool>()};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u <= uint64_t(INT64_MAX) ? std::optional<int64_t>(int64_t(u)) : std::nullopt;
  }
  if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  return std::nullopt;
}

// a op b with the system's number rules: integers (booleans count as 0 and 1) stay integers,
// anything with a float gives a float. An integer result beyond 64 bits becomes a float.
Json apply(Op op, const Json& a, const Json& b) {
  if (!is_number(a) || !is_number(b)) {
    throw TypeError(std::string(op == Op::Add ? "unsupported operand type(s) for +: '"
                                              : "unsupported operand type(s) for *: '") +
                    std::string(py_type_name(a)) + "' and '" + std::string(py_type_name(b)) + "'");
  }
  auto i = small_int(a);
  auto j = small_int(b);
  if (i && j) {
    int64_t out = 0;
    bool overflow =
        op == Op::Add ? __builtin_add_overflow(*i, *j, &out) : __builtin_mul_overflow(*i, *j, &out);
    if (!overflow) {
      return out;
    }
  }
  double x = a.is_boolean() ? double(a.get<bool>()) : a.get<double>();
  double y = b.is_boolean() ? double(b.get<bool>()) : b.get<double>();
  return op == Op::Add ? x + y : x * y;
}

Json combine(std::initializer_list<Json> args, Op op) {
  Json result = Json::object();
  for (const Json& map : args) {
    if (!map.is_object()) {
      throw AttributeError("'" + std::string(py_type_name(map)) +
                           "' object has no attribute 'items'");
    }
    for (const auto& [key, value] : map.items()) {
      auto it = result.find(key);
      if (it != result.end()) {
        *it = apply(op, *it, value);
      } else {
        result[key] = op == Op::Add ? apply(op, Json(0), value) : value;
      }
    }
  }
  return result;
}

}  // namespace

Json dict_sum(std::initializer_list<Json> args) {
  return combine(args, Op::Add);
}

Json dict_mult(std::initializer_list<Json> args) {
  return combine(args, Op::Mul);
}

Json calculate_power(const Json& amperages, const Json& voltages) {
  Json result = Json::object();
  for (const auto& [key, current] : amperages.items()) {
    auto voltage = voltages.find(key);
    if (voltage == voltages.end()) {
      throw KeyError(key);
    }
    result[key] = apply(Op::Mul, current, *voltage);
  }
  return result;
}

}  // namespace dcf::toolbox
