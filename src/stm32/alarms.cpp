#include "src/stm32/alarms.hpp"

#include "toolbox/errors.hpp"

namespace dcf::morlan::stm32 {

AlarmType ParsedAlarm::alarm_type() const {
  if (std::holds_alternative<PowerModuleProtection>(_alarm)) {
    return AlarmType::PM_PROTECTION;
  }
  if (std::holds_alternative<PowerModuleFault>(_alarm)) {
    return AlarmType::PM_FAULT;
  }
  return AlarmType::STM32;
}

std::string_view ParsedAlarm::alarm_name() const {
  return std::visit([](auto member) { return utils::enum_name(member); }, _alarm);
}

std::string ParsedAlarm::str() const {
  return "ParsedAlarm(" + utils::to_string(alarm_type()) + ", " +
         std::visit([](auto member) { return utils::to_string(member); }, _alarm) + ")";
}

std::string ParsedAlarm::repr() const {
  return "<ParsedAlarm(" + utils::to_repr(alarm_type()) + ", " +
         std::visit([](auto member) { return utils::to_repr(member); }, _alarm) + ")>";
}

std::string alarms_repr(const std::vector<ParsedAlarm>& alarms) {
  std::string text = "[";
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += alarms[i].repr();
  }
  return text + "]";
}

template <typename E>
std::vector<ParsedAlarm> parse_group(std::span<const std::uint8_t> data) {
  std::uint64_t word = 0;
  for (std::uint8_t byte : data) {
    word = (word << 8) | byte;
  }
  std::vector<ParsedAlarm> found;
  for (int bit = 0; bit < 8 * bytearray_length<E>(); ++bit) {
    if ((word >> bit) & 1U) {
      if (const auto member = utils::enum_find_value<E>(bit)) {
        found.emplace_back(*member);
      }
    }
  }
  return found;
}

template std::vector<ParsedAlarm> parse_group<PowerModuleFault>(std::span<const std::uint8_t>);
template std::vector<ParsedAlarm> parse_group<PowerModuleProtection>(std::span<const std::uint8_t>);
template std::vector<ParsedAlarm> parse_group<Stm32Alarm>(std::span<const std::uint8_t>);

std::vector<ParsedAlarm> parse_alarms(std::span<const std::uint8_t> alarms) {
  if (alarms.size() != 8) {
    throw dcf::Error("Invalid alarm bytearray length");
  }
  std::vector<ParsedAlarm> found = parse_group<PowerModuleFault>(alarms.subspan(0, 2));
  for (auto& a : parse_group<PowerModuleProtection>(alarms.subspan(2, 4))) {
    found.push_back(a);
  }
  for (auto& a : parse_group<Stm32Alarm>(alarms.subspan(6, 2))) {
    found.push_back(a);
  }
  return found;
}

}  // namespace dcf::morlan::stm32
