/*
 * Checks how an eight-byte alarm word is decoded into typed alarms and how those alarms are
 * written as text. The cases place power module faults in bytes 0 and 1, protections in bytes 3 to
 * 5 and the STM32's own alarms in bytes 6 and 7, while byte 2 carries none. One test sets all bits
 * to check number and order, the next sets chosen bits alone to check positions and gaps, and the
 * others cover wrong lengths and text forms.
 */
#include "src/stm32/alarms.hpp"

#include <gtest/gtest.h>

#include "src/stm32/leds.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::stm32 {
namespace {

using Word = std::vector<std::uint8_t>;

// Appends rather than replaces, so calls for several enums build one list in call order, each part
// in the order of its member table.
template <typename E>
void append_names(std::vector<std::string>& names) {
  for (const auto& m : utils::EnumInfo<E>::MEMBERS) {
    names.emplace_back(m.name);
  }
}

// Of the 64 bits set, only 40 stand for an alarm; the other 24 must be passed over without an
// error or a placeholder.
TEST(Alarms, AllBitsSetGiveTheFortyAlarmsInOrder) {
  const auto alarms = parse_alarms(Word(8, 0xFF));
  std::vector<std::string> expected;
  append_names<PowerModuleFault>(expected);
  append_names<PowerModuleProtection>(expected);
  append_names<Stm32Alarm>(expected);
  // Fatal on a mismatch, because the fixed index 9 and the front and back below need a filled
  // list.
  ASSERT_EQ(alarms.size(), 40u);
  std::vector<std::string> names;
  for (const auto& a : alarms) {
    names.emplace_back(a.alarm_name());
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(alarms.front().alarm_type(), AlarmType::PM_FAULT);
  EXPECT_EQ(alarms[9].alarm_type(), AlarmType::PM_PROTECTION);
  EXPECT_EQ(alarms.back().alarm_type(), AlarmType::STM32);
  EXPECT_TRUE(parse_alarms(Word(8, 0)).empty());
}

TEST(Alarms, SingleBitsAndGaps) {
  // `byte` counts from the start of the word and `mask` is written into that byte: {7, 0x20} gives
  // seven zero bytes and then 0x20, which must decode to the emergency button alone.
  struct Case {
    int byte;
    std::uint8_t mask;
    std::optional<ParsedAlarm> alarm;  // none for a gap
  };
  const std::vector<Case> cases = {
      {7, 0x20, ParsedAlarm(Stm32Alarm::EMERGENCY_BUTTON_ALARM)},
      {0, 0x02, ParsedAlarm(PowerModuleFault::LOCKOUT_CIRCUIT_FAULT)},
      {1, 0x01, ParsedAlarm(PowerModuleFault::MODULE_LOCKOUT_OUTPUT_OVERVOLTAGE)},
      {3, 0x20, ParsedAlarm(PowerModuleProtection::CLOCK_NOT_SYNCHRONIZED)},
      {5, 0x01, ParsedAlarm(PowerModuleProtection::INPUT_POWER_FAILURE)},
      {6, 0x10, ParsedAlarm(Stm32Alarm::POWER_MODULE_ALARM)},
      {1, 0x40, std::nullopt},
      {0, 0x04, std::nullopt},
      {0, 0x80, std::nullopt},
      {4, 0x40, std::nullopt},
      {4, 0x80, std::nullopt},
      {3, 0x04, std::nullopt},
      {3, 0x08, std::nullopt},
      {3, 0x40, std::nullopt},
      {3, 0x80, std::nullopt},
      {2, 0xFF, std::nullopt},
      {6, 0x20, std::nullopt},
      {6, 0x40, std::nullopt},
      {6, 0x80, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new zeroed word for each row, so no bit of an earlier row can add an alarm.
    Word word(8, 0);
    word[c.byte] = c.mask;
    const auto alarms = parse_alarms(word);
    SCOPED_TRACE(std::to_string(c.byte) + "/" + std::to_string(c.mask));
    if (c.alarm) {
      ASSERT_EQ(alarms.size(), 1u);
      EXPECT_EQ(alarms[0], *c.alarm);
    } else {
      EXPECT_TRUE(alarms.empty());
    }
  }
}

TEST(Alarms, WordsOfAnotherLengthAreRefused) {
  // The empty word and the two neighbours of the valid length 8: a longer word is refused too, not
  // cut to its first eight bytes.
  for (std::size_t n : {0u, 7u, 9u}) {
    try {
      parse_alarms(Word(n, 0));
      // Reached only when nothing was thrown; FAIL returns from the test, so the remaining lengths
      // are then not tried.
      FAIL() << n;
    } catch (const dcf::Error& e) {
      EXPECT_STREQ(e.what(), "Invalid alarm bytearray length");
    }
  }
}

TEST(Alarms, TextForms) {
  const ParsedAlarm button(Stm32Alarm::EMERGENCY_BUTTON_ALARM);
  // The plain form has names only, while the repr adds each member's number, as in
  // `<AlarmType.STM32: 2>`.
  EXPECT_EQ(button.str(), "ParsedAlarm(AlarmType.STM32, Stm32Alarm.EMERGENCY_BUTTON_ALARM)");
  EXPECT_EQ(button.repr(),
            "<ParsedAlarm(<AlarmType.STM32: 2>, <Stm32Alarm.EMERGENCY_BUTTON_ALARM: 5>)>");
  EXPECT_EQ(alarms_repr({button, ParsedAlarm(PowerModuleFault::PFC_FAULT)}),
            "[<ParsedAlarm(<AlarmType.STM32: 2>, <Stm32Alarm.EMERGENCY_BUTTON_ALARM: 5>)>, "
            "<ParsedAlarm(<AlarmType.PM_FAULT: 0>, <PowerModuleFault.PFC_FAULT: 3>)>]");
  EXPECT_EQ(alarms_repr({}), "[]");
  EXPECT_EQ(
      std::string(utils::enum_name(button.alarm_type())) + "-" + std::string(button.alarm_name()),
      "STM32-EMERGENCY_BUTTON_ALARM");
  // The lengths of the three alarm tables add up to 2 + 3 + 2 = 7 bytes; the unused byte 2 makes
  // the word 8 long.
  EXPECT_EQ(bytearray_length<PowerModuleFault>(), 2);
  EXPECT_EQ(bytearray_length<PowerModuleProtection>(), 3);
  EXPECT_EQ(bytearray_length<Stm32Alarm>(), 2);
  EXPECT_EQ(bytearray_length<AlarmType>(), 1);
  EXPECT_EQ(utils::to_repr(LedColor::RED), "<LedColor.RED: 6>");
  EXPECT_EQ(utils::to_string(LedPattern::CHARGE), "LedPattern.CHARGE");
  // Only members of the three alarm tables make a ParsedAlarm.
  static_assert(!std::is_constructible_v<ParsedAlarm, AlarmType>);
  // Checked while compiling, so a constructor that accepted a bare number would break the build
  // before a test could run.
  static_assert(!std::is_constructible_v<ParsedAlarm, int>);
}

}  // namespace
}  // namespace dcf::morlan::stm32
