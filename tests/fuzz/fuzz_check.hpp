#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "toolbox/json.hpp"

// Helpers shared by the fuzz targets.
namespace dcf::fuzz {

using toolbox::Json;

// A broken invariant: say which and abort, so that the fuzzer keeps the input as a crash.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool ok, std::string_view what) {
  if (!ok) {
    fail(what);
  }
}

// Equality that also tells the number kinds apart (1, 1u and 1.0 differ), keeps the sign of
// zero and takes NaN as equal to NaN.
inline bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (std::isnan(x) || std::isnan(y)) {
        return std::isnan(x) && std::isnan(y);
      }
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) {
          return false;
        }
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) {
        return false;
      }
      // Member order is part of the value.
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same_json(*x, *y)) {
          return false;
        }
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace dcf::fuzz
