#include "src/evse/framing/id_filter.hpp"

#include <fmt/format.h>

#include "toolbox/errors.hpp"

namespace dcf::evse::framing {

IdFilter::IdFilter(std::initializer_list<int> values)
    : IdFilter(std::span<const int>(values.begin(), values.size())) {}

IdFilter::IdFilter(std::span<const int> values) : _size(values.size()), _present(true) {
  if (values.size() > CAPACITY) {
    throw dcf::ValueError(fmt::format("A frame filter holds at most {} values", CAPACITY));
  }
  std::copy(values.begin(), values.end(), _values.begin());
}

std::string IdFilter::hex_list() const {
  std::string out = "[";
  for (std::size_t i = 0; i < _size; ++i) {
    if (i > 0) {
      out += ", ";
    }
    const int value = _values[i];
    out += value < 0 ? fmt::format("-0x{:02x}", -static_cast<long>(value))
                     : fmt::format("0x{:02x}", value);
  }
  out += "]";
  return out;
}

std::string IdFilter::decimal_list() const {
  if (!_present) {
    return "None";
  }
  std::string out = "[";
  for (std::size_t i = 0; i < _size; ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += std::to_string(_values[i]);
  }
  out += "]";
  return out;
}

}  // namespace dcf::evse::framing
