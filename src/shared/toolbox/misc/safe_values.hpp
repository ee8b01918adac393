#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

// Value operations that turn one common failure into an absent result, and the size texts of
// the log writer.
namespace dcf::toolbox {

// A number of bytes as short text: "KB" divides by 1024, "MB" by 1048576, any other unit (case
// matters) leaves the number and makes the unit "B". A whole result shows without a point
// ("2"), otherwise with one decimal when its whole hundredths are a multiple of ten ("1.5",
// "1.0") and two otherwise ("1.27", "1.00" for 0.99999...). The unit follows directly when
// `append_unit`. Throws dcf::ValueError for not-a-number and dcf::Error for an infinity.
std::string fmt_fsize(int64_t n_bytes, std::string_view unit = "B", bool append_unit = false);
std::string fmt_fsize(double n_bytes, std::string_view unit = "B", bool append_unit = false);
template <std::integral T>
requires(!std::same_as<T, int64_t> && !std::same_as<T, bool>) std::string
    fmt_fsize(T n_bytes, std::string_view unit = "B", bool append_unit = false) {
  return fmt_fsize(static_cast<int64_t>(n_bytes), unit, append_unit);
}

// The least (greatest) of the values that are present; nullopt when none is. Of equal values
// the first given wins.
template <typename T>
std::optional<T> safe_min(std::initializer_list<std::optional<T>> args) {
  const std::optional<T>* best = nullptr;
  for (const auto& arg : args) {
    if (arg && (best == nullptr || *arg < **best)) {
      best = &arg;
    }
  }
  return best != nullptr ? *best : std::nullopt;
}

template <typename T>
std::optional<T> safe_max(std::initializer_list<std::optional<T>> args) {
  const std::optional<T>* best = nullptr;
  for (const auto& arg : args) {
    if (arg && (best == nullptr || **best < *arg)) {
      best = &arg;
    }
  }
  return best != nullptr ? *best : std::nullopt;
}

// The same over JSON values, null being absent, compared as the system compares values:
// numbers (booleans among them) with numbers, texts with texts, lists item by item. Other pairs
// throw dcf::TypeError ("'<' not supported between instances of 'str' and 'int'").
Json safe_min(std::initializer_list<Json> args);
Json safe_max(std::initializer_list<Json> args);

// The element at `idx` (negative counts from the end); nullopt when out of range.
template <std::ranges::random_access_range R>
requires std::ranges::sized_range<R> std::optional<std::ranges::range_value_t<R>> safe_get(
    const R& l, std::ptrdiff_t idx) {
  auto size = static_cast<std::ptrdiff_t>(std::ranges::size(l));
  if (idx < 0) {
    idx += size;
  }
  if (idx < 0 || idx >= size) {
    return std::nullopt;
  }
  return std::ranges::begin(l)[idx];
}

// The same over a JSON list (null when out of range) or text (one character). A map throws
// dcf::KeyError, any other value dcf::TypeError.
Json safe_get(const Json& l, std::ptrdiff_t idx);

// `to_type(value)`, or nullopt when the conversion refuses the value with dcf::ValueError (or an
// error derived from it); every other error goes through. `to_type` is a conversion function:
// a type's constructor from a value or from a map's entries, an enumeration's look-up by value,
// or to_int / to_float below.
template <typename V, typename F>
auto safe_cast(V&& value, F&& to_type) -> std::optional<std::decay_t<std::invoke_result_t<F, V>>> {
  try {
    return std::invoke(std::forward<F>(to_type), std::forward<V>(value));
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// The integer a value stands for: a number (cut toward zero), a boolean, or a text holding a
// decimal integer. dcf::ValueError for a text that holds none (or not-a-number), dcf::TypeError
// for null, a list or a map.
int64_t to_int(const Json& value);

// The floating-point number a value stands for: a number, a boolean, or a text holding one.
// dcf::ValueError for a text that holds none, dcf::TypeError for null, a list or a map.
double to_float(const Json& value);

// The name of a value's kind in type errors: 'NoneType', 'bool', 'int', 'float', 'str', 'list',
// 'dict'.
std::string_view py_type_name(const Json& value);

}  // namespace dcf::toolbox
