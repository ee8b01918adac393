#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The mark of a test firmware image: its first data record (at 0x08008000) holds
// "DCF-TEST-IMAGE" and then the version's two numbers. Such an image is ours, not the power-stage
// maker's firmware, and must never be written into a real board.
namespace dcf::stm32 {

inline constexpr std::string_view TEST_IMAGE_MARK = "DCF-TEST-IMAGE";
inline constexpr std::uint32_t TEST_IMAGE_ADDRESS = 0x08008000;

// "major.minor" when `data` (the bytes at TEST_IMAGE_ADDRESS) carries the mark.
inline std::optional<std::string> test_image_version(std::span<const std::uint8_t> data) {
  if (data.size() < TEST_IMAGE_MARK.size() + 2 ||
      std::string_view(reinterpret_cast<const char*>(data.data()), TEST_IMAGE_MARK.size()) !=
          TEST_IMAGE_MARK) {
    return std::nullopt;
  }
  return std::to_string(data[TEST_IMAGE_MARK.size()]) + "." +
         std::to_string(data[TEST_IMAGE_MARK.size() + 1]);
}

}  // namespace dcf::stm32
