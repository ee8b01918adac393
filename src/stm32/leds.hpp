#pragma once

#include "src/utils/enums.hpp"

// The codes of the LED command: colour, pattern (and a free argument of the pattern).
namespace dcf::morlan::stm32 {

enum class LedColor : int {
  NONE = 0,
  GREEN = 1,
  CYAN = 2,
  WHITE = 3,
  BLUE = 4,
  YELLOW = 5,
  RED = 6
};
enum class LedPattern : int { ON = 0, BLINK = 1, CHARGE = 2 };

}  // namespace dcf::morlan::stm32

namespace dcf::utils {

template <>
struct EnumInfo<morlan::stm32::LedColor> {
  using E = morlan::stm32::LedColor;
  static constexpr std::string_view NAME = "LedColor";
  static constexpr std::array<EnumMember<E>, 7> MEMBERS{{{E::NONE, "NONE"},
                                                         {E::GREEN, "GREEN"},
                                                         {E::CYAN, "CYAN"},
                                                         {E::WHITE, "WHITE"},
                                                         {E::BLUE, "BLUE"},
                                                         {E::YELLOW, "YELLOW"},
                                                         {E::RED, "RED"}}};
};

template <>
struct EnumInfo<morlan::stm32::LedPattern> {
  using E = morlan::stm32::LedPattern;
  static constexpr std::string_view NAME = "LedPattern";
  static constexpr std::array<EnumMember<E>, 3> MEMBERS{
      {{E::ON, "ON"}, {E::BLINK, "BLINK"}, {E::CHARGE, "CHARGE"}}};
};

}  // namespace dcf::utils
