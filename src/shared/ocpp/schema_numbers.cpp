#include "ocpp/schema_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>

namespace dcf::ocpp {

using toolbox::Json;

namespace {

// An integer as its sign and magnitude, so that both integer kinds compare alike.
struct Whole {
  bool negative;
  uint64_t magnitude;
};

Whole whole_of(const Json& number) {
  if (number.is_number_unsigned()) {
    return {false, number.get<uint64_t>()};
  }
  const int64_t value = number.get<int64_t>();
  // The magnitude of the most negative value does not fit its own type; it does in unsigned.
  return {value < 0, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)};
}

std::strong_ordering compare_wholes(const Whole& a, const Whole& b) {
  if (a.negative != b.negative) {
    return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.negative ? b.magnitude <=> a.magnitude : a.magnitude <=> b.magnitude;
}

std::partial_ordering compare_whole_with_double(const Whole& a, double b) {
  if (std::isnan(b)) {
    return std::partial_ordering::unordered;
  }
  constexpr double TWO_TO_64 = 18446744073709551616.0;
  if (std::fabs(b) >= TWO_TO_64) {  // beyond every integer, infinities included
    return b > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  const double whole_part = std::trunc(b);
  const Whole truncated{whole_part < 0, static_cast<uint64_t>(std::fabs(whole_part))};
  const std::strong_ordering by_whole = compare_wholes(a, truncated);
  if (by_whole != 0) {
    return by_whole;
  }
  const double fraction = b - whole_part;
  return 0.0 <=> fraction;
}

// A number as digits and a power of ten, the digits without trailing zeros (zero is 0 x 10^0).
struct Decimal {
  uint64_t digits;
  int64_t exponent;
};

Decimal normalised(uint64_t digits, int64_t exponent) {
  if (digits == 0) {
    return {0, 0};
  }
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

// The exact decimal of an integer, or of a double's shortest round-trip text (at most 17
// significant digits, so they fit); none for NaN and the infinities. The sign plays no part in
// divisibility and is dropped.
std::optional<Decimal> decimal_of(const Json& number) {
  if (!number.is_number_float()) {
    return normalised(whole_of(number).magnitude, 0);
  }
  const double value = number.get<double>();
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  char text[32];
  // Scientific form: "1.2345e+20", never a long run of written zeros.
  const char* end =
      std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific).ptr;
  uint64_t digits = 0;
  int64_t exponent = 0;
  const char* p = text;
  bool fraction = false;
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    if (fraction) {
      --exponent;
    }
  }
  if (p != end) {
    int written_exponent = 0;
    ++p;
    if (*p == '+') {
      ++p;
    }
    std::from_chars(p, end, written_exponent);
    exponent += written_exponent;
  }
  return normalised(digits, exponent);
}

// Whether n has no prime factors but 2 and 5, each at most `most` times: n divides 10^most.
bool divides_power_of_ten(uint64_t n, int64_t most) {
  for (const uint64_t prime : {uint64_t{2}, uint64_t{5}}) {
    int64_t count = 0;
    while (n % prime == 0) {
      n /= prime;
      ++count;
    }
    if (count > most) {
      return false;
    }
  }
  return n == 1;
}

}  // namespace

std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    return a.get<double>() <=> b.get<double>();
  }
  if (b.is_number_float()) {
    return compare_whole_with_double(whole_of(a), b.get<double>());
  }
  if (a.is_number_float()) {
    return 0 <=> compare_whole_with_double(whole_of(b), a.get<double>());
  }
  return compare_wholes(whole_of(a), whole_of(b));
}

bool is_multiple_of(const Json& value, const Json& divisor) {
  const std::optional<Decimal> v = decimal_of(value);
  const std::optional<Decimal> d = decimal_of(divisor);
  if (!v || !d || d->digits == 0) {
    return false;
  }
  if (v->digits == 0) {
    return true;
  }
  // v / d = (a / b) x 10^k with a and b coprime.
  const uint64_t common = std::gcd(v->digits, d->digits);
  const uint64_t b = d->digits / common;
  const int64_t k = v->exponent - d->exponent;
  if (k < 0) {
    // a would need 10^-k as a factor, but the digits of v end in no zero and a divides them.
    return false;
  }
  return divides_power_of_ten(b, k);
}

}  // namespace dcf::ocpp
