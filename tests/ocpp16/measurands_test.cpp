#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ocpp16/managers/meter_values_manager.hpp"
#include "ocpp16/text_enums.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/recording_adapters.hpp"

namespace dcf::ocpp16 {
namespace {

using M = Measurand;

TEST(ParseMeasurands, Table) {
  struct Case {
    std::optional<std::string> text;
    std::vector<M> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {M::energy_active_import_register}},
      {"", {M::energy_active_import_register}},
      {"Energy.Active.Import.Register,Power.Active.Import",
       {M::energy_active_import_register, M::power_active_import}},
      {"Voltage,Voltage", {M::voltage}},
      {"SoC,Voltage,SoC", {M::soc, M::voltage}},
      {"Voltage, SoC", {M::voltage}},  // the blank belongs to the second item
      {"voltage", {}},                 // texts are matched with case
      {"Current.Import.L1", {M::current_import}},
      {"Power.Factor.Extra", {M::power_factor}},
      {"Energy.Active.Import.Register.Foo", {M::energy_active_import_register}},
      {".Voltage", {M::voltage}},
      {"..Voltage", {M::voltage}},
      {"Foo.Voltage", {}},
      {"Power", {}},
      {",", {}},
      {",,,", {}},
      {"Voltage,,SoC", {M::voltage, M::soc}},
  };
  for (const Case& c : cases) {
    const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    const std::vector<M> first = parse_measurands(text);
    EXPECT_EQ(first, c.expected) << c.text.value_or("None");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(parse_measurands(text), first) << "repeated: " << c.text.value_or("None");
    }
  }
}

TEST(ParseMeasurands, LinesGoToTheManagersLogger) {
  const testing::LogCapture log("MeterValuesManager");
  parse_measurands(std::nullopt);
  parse_measurands("Voltage,Foo,Voltage");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "parse_measurands| measurands: None",
                                "parse_measurands| no measurands, returning default",
                                "parse_measurands| measurands: Voltage,Foo,Voltage",
                                "parse_measurands| measurand: Voltage",
                                "parse_measurands| measurand: None",
                                "parse_measurands| measurand: Voltage",
                                "parse_measurands| parsed_measurands: [Measurand.voltage, "
                                "Measurand.voltage]",
                            }));
}

TEST(GetterTable, ThirteenMeasurandsAreBoundToTheAdapter) {
  testing::RecordingMeasurer ma;
  ma.set_readings(M::soc, 2, IntegerMap{{Location::ev, 80}});
  ma.set_readings(M::voltage, 2, ReadingMap{{Location::outlet, PhaseValues{10.0, 11.0, 12.0}}});
  const MeasurandGetters getters = populate_measurands(ma);
  EXPECT_EQ(getters.size(), 22u);

  const std::vector<std::pair<M, std::string>> bound = {
      {M::current_import, "get_current_import"},
      {M::current_offered, "get_current_offered"},
      {M::energy_active_import_register, "get_energy_active_import"},
      {M::energy_reactive_import_register, "get_energy_reactive_import"},
      {M::energy_active_import_interval, "get_energy_active_import_interval"},
      {M::energy_reactive_import_interval, "get_energy_reactive_import_interval"},
      {M::frequency, "get_frequency"},
      {M::power_active_import, "get_power_active_import"},
      {M::power_factor, "get_power_factor"},
      {M::power_offered, "get_power_offered"},
      {M::power_reactive_import, "get_power_reactive_import"},
      {M::soc, "get_soc"},
      {M::voltage, "get_voltage"},
  };
  std::size_t with_getter = 0;
  for (const M m : ocpp::v16::enum_members<M>()) {
    const MeasurandGetter* getter = find_getter(getters, m);
    const auto row = std::find_if(bound.begin(), bound.end(),
                                  [m](const auto& entry) { return entry.first == m; });
    if (row == bound.end()) {
      EXPECT_EQ(getter, nullptr) << wire_text(m);
      continue;
    }
    ++with_getter;
    ASSERT_NE(getter, nullptr) << wire_text(m);
    ma.clear_calls();
    (*getter)(2);
    EXPECT_EQ(ma.calls(),
              (std::vector<testing::AdapterCall>{{row->second, toolbox::Json::array({2})}}));
  }
  EXPECT_EQ(with_getter, 13u);
  EXPECT_EQ(find_getter(getters, M::temperature), nullptr);

  // Whole-number readings stay integers; phase lists come through in order.
  EXPECT_EQ((*find_getter(getters, M::soc))(2), (ReadingMap{{Location::ev, std::int64_t{80}}}));
  EXPECT_EQ((*find_getter(getters, M::voltage))(2),
            (ReadingMap{{Location::outlet, PhaseValues{10.0, 11.0, 12.0}}}));
}

}  // namespace
}  // namespace dcf::ocpp16
