#include "src/evse/whitebeet/payload_reader.hpp"

#include <fmt/format.h>

#include <array>

#include "src/evse/comm_module/warning.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

// 10^-n for n = 0 to 128, each the double nearest to it.
constexpr std::array<double, 129> NEGATIVE_POWERS{
    1e-0,   1e-1,   1e-2,   1e-3,   1e-4,   1e-5,   1e-6,   1e-7,   1e-8,   1e-9,   1e-10,  1e-11,
    1e-12,  1e-13,  1e-14,  1e-15,  1e-16,  1e-17,  1e-18,  1e-19,  1e-20,  1e-21,  1e-22,  1e-23,
    1e-24,  1e-25,  1e-26,  1e-27,  1e-28,  1e-29,  1e-30,  1e-31,  1e-32,  1e-33,  1e-34,  1e-35,
    1e-36,  1e-37,  1e-38,  1e-39,  1e-40,  1e-41,  1e-42,  1e-43,  1e-44,  1e-45,  1e-46,  1e-47,
    1e-48,  1e-49,  1e-50,  1e-51,  1e-52,  1e-53,  1e-54,  1e-55,  1e-56,  1e-57,  1e-58,  1e-59,
    1e-60,  1e-61,  1e-62,  1e-63,  1e-64,  1e-65,  1e-66,  1e-67,  1e-68,  1e-69,  1e-70,  1e-71,
    1e-72,  1e-73,  1e-74,  1e-75,  1e-76,  1e-77,  1e-78,  1e-79,  1e-80,  1e-81,  1e-82,  1e-83,
    1e-84,  1e-85,  1e-86,  1e-87,  1e-88,  1e-89,  1e-90,  1e-91,  1e-92,  1e-93,  1e-94,  1e-95,
    1e-96,  1e-97,  1e-98,  1e-99,  1e-100, 1e-101, 1e-102, 1e-103, 1e-104, 1e-105, 1e-106, 1e-107,
    1e-108, 1e-109, 1e-110, 1e-111, 1e-112, 1e-113, 1e-114, 1e-115, 1e-116, 1e-117, 1e-118, 1e-119,
    1e-120, 1e-121, 1e-122, 1e-123, 1e-124, 1e-125, 1e-126, 1e-127, 1e-128};

constexpr std::int64_t POSITIVE_POWERS[] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000};

}  // namespace

void PayloadReader::initialize(ByteView data, std::size_t length) {
  _read = 0;
  _data = data;
  _length = length;
}

ByteView PayloadReader::take(std::size_t num) {
  if (num > _length - _read || num > _data.size() - _read) {
    throw comm_module::Warning("Less payload than expected!");
  }
  const ByteView taken = _data.subspan(_read, num);
  _read += num;
  return taken;
}

std::uint64_t PayloadReader::read_int(std::size_t num) {
  const std::size_t start = _read;
  const ByteView bytes = take(num);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i + 8 < bytes.size() && bytes[i] != 0) {
      _read = start;
      throw dcf::OverflowError(fmt::format("an integer of {} bytes does not fit 64 bits", num));
    }
    value = value << 8 | bytes[i];
  }
  return value;
}

std::int64_t PayloadReader::read_int_signed(std::size_t num) {
  const std::size_t start = _read;
  const ByteView bytes = take(num);
  if (bytes.empty()) {
    return 0;
  }
  const std::uint8_t sign_fill = (bytes[0] & 0x80) != 0 ? 0xFF : 0x00;
  std::uint64_t value = sign_fill == 0xFF ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes ahead of the last eight only repeat the sign, and the sign must survive the cut.
    if (i + 8 < bytes.size() &&
        (bytes[i] != sign_fill || ((bytes[bytes.size() - 8] & 0x80) != (sign_fill & 0x80)))) {
      _read = start;
      throw dcf::OverflowError(fmt::format("an integer of {} bytes does not fit 64 bits", num));
    }
    value = value << 8 | bytes[i];
  }
  return static_cast<std::int64_t>(value);
}

PhysicalValue PayloadReader::read_exponential() {
  const std::size_t start = _read;
  const ByteView bytes = take(3);
  const auto number = static_cast<std::int16_t>(bytes[0] << 8 | bytes[1]);
  const auto power = static_cast<std::int8_t>(bytes[2]);
  if (power < 0) {
    return number * NEGATIVE_POWERS[static_cast<std::size_t>(-power)];
  }
  std::int64_t value = number;
  int left = power;
  while (left > 0) {
    const int step = left > 18 ? 18 : left;
    if (__builtin_mul_overflow(value, POSITIVE_POWERS[step], &value)) {
      _read = start;
      throw dcf::OverflowError(
          fmt::format("{} x 10^{} does not fit a 64-bit integer", number, static_cast<int>(power)));
    }
    left -= step;
  }
  return value;
}

ByteView PayloadReader::read_view(std::size_t num) {
  return take(num);
}

Bytes PayloadReader::read_bytes(std::size_t num) {
  const ByteView bytes = take(num);
  return Bytes(bytes.begin(), bytes.end());
}

void PayloadReader::finalize() const {
  if (_read != _length) {
    throw comm_module::Warning(
        fmt::format("More payload than expected! (read: {}, length: {})", _read, _length));
  }
}

}  // namespace dcf::evse::whitebeet
