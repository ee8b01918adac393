#include "toolbox/misc/safe_values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <compare>

#include "toolbox/text.hpp"

namespace dcf::toolbox {
namespace {

std::string finish_size(double scaled, std::string_view suffix) {
  if (std::isnan(scaled)) {
    throw ValueError("cannot convert float NaN to integer");
  }
  if (std::isinf(scaled)) {
    throw Error("cannot convert float infinity to integer");
  }
  std::string out;
  if (scaled == std::trunc(scaled)) {
    out = fmt::format("{:.0f}", scaled + 0.0);  // + 0.0 turns -0.0 into 0
  } else {
    auto hundredths = static_cast<int64_t>(std::trunc(scaled * 100));
    out = hundredths % 10 == 0 ? fmt::format("{:.1f}", scaled) : fmt::format("{:.2f}", scaled);
  }
  out.append(suffix);
  return out;
}

std::optional<double> divisor_of(std::string_view unit) {
  if (unit == "KB") {
    return 1024.0;
  }
  if (unit == "MB") {
    return 1048576.0;
  }
  return std::nullopt;
}

bool is_number(const Json& v) {
  return v.is_number() || v.is_boolean();
}

int64_t signed_value(const Json& v) {
  return v.is_boolean() ? int64_t{v.get<bool>()} : v.get<int64_t>();
}

std::partial_ordering compare_ints(const Json& a, const Json& b) {
  bool au = a.is_number_unsigned();
  bool bu = b.is_number_unsigned();
  if (au && bu) {
    return a.get<uint64_t>() <=> b.get<uint64_t>();
  }
  if (!au && !bu) {
    return signed_value(a) <=> signed_value(b);
  }
  if (au) {
    int64_t s = signed_value(b);
    return s < 0 ? std::partial_ordering::greater : a.get<uint64_t>() <=> uint64_t(s);
  }
  int64_t s = signed_value(a);
  return s < 0 ? std::partial_ordering::less : uint64_t(s) <=> b.get<uint64_t>();
}

// A float against an integer, exactly (no rounding of the integer to a float).
std::partial_ordering compare_float_int(double d, const Json& i) {
  if (std::isnan(d)) {
    return std::partial_ordering::unordered;
  }
  double t = std::trunc(d);
  std::partial_ordering whole = std::partial_ordering::equivalent;
  if (i.is_number_unsigned()) {
    if (d < 0) {
      return std::partial_ordering::less;
    }
    if (d >= 18446744073709551616.0) {
      return std::partial_ordering::greater;
    }
    whole = uint64_t(t) <=> i.get<uint64_t>();
  } else {
    if (d >= 9223372036854775808.0) {
      return std::partial_ordering::greater;
    }
    if (d < -9223372036854775808.0) {
      return std::partial_ordering::less;
    }
    whole = int64_t(t) <=> signed_value(i);
  }
  return whole != 0 ? whole : (d - t) <=> 0.0;
}

std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    return a.get<double>() <=> b.get<double>();
  }
  if (a.is_number_float()) {
    return compare_float_int(a.get<double>(), b);
  }
  if (b.is_number_float()) {
    return 0 <=> compare_float_int(b.get<double>(), a);
  }
  return compare_ints(a, b);
}

bool py_equal(const Json& a, const Json& b) {
  if (is_number(a) && is_number(b)) {
    return compare_numbers(a, b) == 0;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (!py_equal(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !py_equal(value, *it)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// a < b as the system compares values; nullopt when the two cannot be ordered.
std::optional<bool> py_less(const Json& a, const Json& b) {
  if (is_number(a) && is_number(b)) {
    return compare_numbers(a, b) < 0;
  }
  if (a.is_string() && b.is_string()) {
    return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  }
  if (a.is_array() && b.is_array()) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      if (!py_equal(a[i], b[i])) {
        return py_less(a[i], b[i]);
      }
    }
    return a.size() < b.size();
  }
  return std::nullopt;
}

[[noreturn]] void not_comparable(std::string_view op, const Json& a, const Json& b) {
  throw TypeError("'" + std::string(op) + "' not supported between instances of '" +
                  std::string(py_type_name(a)) + "' and '" + std::string(py_type_name(b)) + "'");
}

// The first value that `better(item, best)` prefers over all others.
template <typename Better>
Json pick(std::initializer_list<Json> args, Better better) {
  const Json* best = nullptr;
  for (const Json& arg : args) {
    if (!arg.is_null() && (best == nullptr || better(arg, *best))) {
      best = &arg;
    }
  }
  return best != nullptr ? *best : Json();
}

// Offsets of the characters of a UTF-8 text.
std::vector<size_t> char_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      offsets.push_back(i);
    }
  }
  return offsets;
}

}  // namespace

std::string fmt_fsize(int64_t n_bytes, std::string_view unit, bool append_unit) {
  if (auto divisor = divisor_of(unit)) {
    return finish_size(double(n_bytes) / *divisor, append_unit ? unit : "");
  }
  std::string out = std::to_string(n_bytes);
  if (append_unit) {
    out += 'B';
  }
  return out;
}

std::string fmt_fsize(double n_bytes, std::string_view unit, bool append_unit) {
  auto divisor = divisor_of(unit);
  std::string_view suffix = !append_unit ? "" : divisor ? unit : "B";
  return finish_size(divisor ? n_bytes / *divisor : n_bytes, suffix);
}

Json safe_min(std::initializer_list<Json> args) {
  return pick(args, [](const Json& item, const Json& best) {
    auto less = py_less(item, best);
    if (!less) {
      not_comparable("<", item, best);
    }
    return *less;
  });
}

Json safe_max(std::initializer_list<Json> args) {
  return pick(args, [](const Json& item, const Json& best) {
    auto greater = py_less(best, item);
    if (!greater) {
      not_comparable(">", item, best);
    }
    return *greater;
  });
}

Json safe_get(const Json& l, std::ptrdiff_t idx) {
  if (l.is_array()) {
    auto size = static_cast<std::ptrdiff_t>(l.size());
    std::ptrdiff_t i = idx < 0 ? idx + size : idx;
    return i >= 0 && i < size ? l[size_t(i)] : Json();
  }
  if (l.is_string()) {
    const auto& text = l.get_ref<const std::string&>();
    auto offsets = char_offsets(text);
    auto size = static_cast<std::ptrdiff_t>(offsets.size());
    std::ptrdiff_t i = idx < 0 ? idx + size : idx;
    if (i < 0 || i >= size) {
      return Json();
    }
    size_t end = i + 1 < size ? offsets[size_t(i) + 1] : text.size();
    return text.substr(offsets[size_t(i)], end - offsets[size_t(i)]);
  }
  if (l.is_object()) {
    throw KeyError(std::to_string(idx));
  }
  throw TypeError("'" + std::string(py_type_name(l)) + "' object is not subscriptable");
}

int64_t to_int(const Json& value) {
  if (value.is_string()) {
    return parse_int(value.get_ref<const std::string&>());
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) {
      throw ValueError("cannot convert float NaN to integer");
    }
    if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) {
      throw Error("cannot convert float " + std::string(std::isinf(d) ? "infinity" : "value") +
                  " to integer");
    }
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) {
      throw Error("int too large to convert");
    }
    return int64_t(u);
  }
  if (is_number(value)) {
    return signed_value(value);
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                  std::string(py_type_name(value)) + "'");
}

double to_float(const Json& value) {
  if (value.is_string()) {
    return parse_float(value.get_ref<const std::string&>());
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (value.is_number()) {
    return value.get<double>();
  }
  throw TypeError("float() argument must be a string or a real number, not '" +
                  std::string(py_type_name(value)) + "'");
}

std::string_view py_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "object";
}

}  // namespace dcf::toolbox
