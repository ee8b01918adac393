#include "sim/comm_module/schedules_layout.hpp"

#include <cstddef>

namespace dcf::sim {
namespace {

// Walks the payload; every step fails once the payload is overrun.
class Walk {
 public:
  explicit Walk(std::span<const std::uint8_t> data) : _data(data) {}

  bool skip(std::size_t size) {
    if (_data.size() - _at < size) {
      return false;
    }
    _at += size;
    return true;
  }
  bool count(std::size_t width, std::size_t& value) {
    if (_data.size() - _at < width) {
      return false;
    }
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = value << 8 | _data[_at++];
    }
    return true;
  }
  // A count of `width` bytes, then that many elements of `size` bytes each.
  bool counted(std::size_t width, std::size_t size) {
    std::size_t n = 0;
    return count(width, n) && skip(n * size);
  }
  bool at_end() const { return _at == _data.size(); }

 private:
  std::span<const std::uint8_t> _data;
  std::size_t _at = 0;
};

constexpr std::size_t VALUE = 3;  // an exponential value

bool tariff_fits(Walk& walk) {
  std::size_t entries = 0;
  if (!walk.skip(1) || !walk.counted(1, 1) || !walk.skip(1) || !walk.count(2, entries)) {
    return false;
  }
  for (std::size_t e = 0; e < entries; ++e) {
    std::size_t consumption_costs = 0;
    if (!walk.skip(4 + 4 + 1) || !walk.count(1, consumption_costs)) {
      return false;
    }
    for (std::size_t c = 0; c < consumption_costs; ++c) {
      if (!walk.skip(VALUE) || !walk.counted(1, 1 + 4 + 1)) {
        return false;
      }
    }
  }
  return walk.counted(1, 1) && walk.counted(1, 1);  // signature id, digest
}

}  // namespace

bool schedules_fit(std::span<const std::uint8_t> data) {
  Walk walk(data);
  std::size_t tuples = 0;
  if (!walk.skip(1) || !walk.count(1, tuples)) {
    return false;
  }
  for (std::size_t t = 0; t < tuples; ++t) {
    if (!walk.skip(2) || !walk.counted(2, 4 + 4 + VALUE)) {
      return false;
    }
  }
  std::size_t energy = 0;
  if (!walk.count(1, energy) || energy > 1 || (energy == 1 && !walk.skip(VALUE))) {
    return false;
  }
  std::size_t tariffs = 0;
  if (!walk.count(1, tariffs)) {
    return false;
  }
  for (std::size_t t = 0; t < tariffs; ++t) {
    if (!tariff_fits(walk)) {
      return false;
    }
  }
  if (tariffs > 0 && !walk.counted(1, 1)) {  // signature value
    return false;
  }
  return walk.at_end();
}

}  // namespace dcf::sim
