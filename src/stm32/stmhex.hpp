#pragma once

#include <string_view>

// The power stage's firmware image that the program carries (Intel HEX text, embedded unchanged
// from the file the build names) and the version that firmware reports while it runs.
namespace dcf::morlan::stm32 {

extern const std::string_view STM_HEX_VERSION;
extern const std::string_view STM_HEX;

}  // namespace dcf::morlan::stm32
