// The bootloader frame list of arbitrary texts: either a dcf::ValueError, or one frame per
// whitespace-separated record, each the record's first character code and one value per pair of
// hexadecimal digits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stm32/programmer.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<dcf::stm32::DataFrame> frames;
  try {
    frames = dcf::stm32::build_data_frame_list(text);
  } catch (const dcf::ValueError&) {
    return 0;
  }
  std::size_t records = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i == text.size()) {
      break;
    }
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    dcf::fuzz::require(records < frames.size(), "a record without its frame");
    const auto& frame = frames[records];
    dcf::fuzz::require(frame.size() == 1 + (end - i) / 2, "frame length");
    dcf::fuzz::require(frame[0] == static_cast<uint8_t>(text[i]), "first value");
    ++records;
    i = end;
  }
  dcf::fuzz::require(records == frames.size(), "a frame without its record");
  return 0;
}
