#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace dcf::evse::framing {

// One filter of a frame wait: absent (every value passes) or a list of ids (a value passes when
// it equals one of them; an empty list passes none, a value outside 0 to 255 never matches).
// The list lives inside the filter, so building one never allocates.
class IdFilter {
 public:
  static constexpr std::size_t CAPACITY = 32;

  // Absent.
  IdFilter() = default;
  // dcf::ValueError for more than CAPACITY values.
  IdFilter(std::initializer_list<int> values);
  explicit IdFilter(std::span<const int> values);
  static IdFilter none() { return IdFilter(); }
  static IdFilter empty() { return IdFilter(std::span<const int>()); }

  bool present() const { return _present; }
  std::span<const int> values() const { return {_values.data(), _size}; }
  bool matches(std::uint8_t value) const {
    if (!_present) {
      return true;
    }
    for (std::size_t i = 0; i < _size; ++i) {
      if (_values[i] == value) {
        return true;
      }
    }
    return false;
  }

  // "[0x27, 0xff]", each value with at least two hex digits; "[]" when absent or empty.
  std::string hex_list() const;
  // "[0, 255]"; "None" when absent.
  std::string decimal_list() const;

 private:
  std::array<int, CAPACITY> _values{};
  std::size_t _size = 0;
  bool _present = false;
};

}  // namespace dcf::evse::framing
