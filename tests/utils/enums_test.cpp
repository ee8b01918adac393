#include "src/utils/enums.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace dcf::utils;
using dcf::toolbox::Json;

namespace {

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(Enums, LookupByNameAndValue) {
  EXPECT_EQ(enum_from_name<ControlPilotState>("C"), ControlPilotState::C);
  EXPECT_TRUE(ControlPilotState::C == 2);
  EXPECT_TRUE(2 == ControlPilotState::C);
  EXPECT_FALSE(ControlPilotState::C == 3);
  EXPECT_THROW(enum_from_name<ControlPilotState>("c"), dcf::KeyError);
  EXPECT_EQ(error_of([] { enum_from_name<ControlPilotState>("c"); }), "'c'");

  EXPECT_EQ(enum_from_value<MeterType>(999), MeterType::UNKNOWN);
  EXPECT_THROW(enum_from_value<MeterType>(4), dcf::ValueError);
  EXPECT_EQ(error_of([] { enum_from_value<MeterType>(4); }), "4 is not a valid MeterType");
  EXPECT_EQ(error_of([] { enum_from_value<Phase>(2); }), "2 is not a valid Phase");

  EXPECT_EQ(to_string(ControlPilotState::C), "ControlPilotState.C");
  EXPECT_EQ(to_string(InstallationType::PV_TRIPHASIC), "InstallationType.PV_TRIPHASIC");
}

TEST(Enums, MembersInDeclarationOrder) {
  std::vector<std::string_view> names;
  std::vector<int> values;
  for (const auto& m : enum_members<MeterType>()) {
    names.push_back(m.name);
    values.push_back(enum_value(m.value));
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"CARLO_GAVAZZI", "PHOENIX_CONTACT", "SACI",
                                                  "EASTRON", "UNKNOWN"}));
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 999}));
  EXPECT_EQ(enum_members<ControlPilotState>().size(), 6u);
  EXPECT_EQ(enum_members<PVMode>().back().value, PVMode::STOP);
  EXPECT_EQ(enum_value(Phase::TRIPHASIC), enum_value(InstallationType::TRIPHASIC));
}

TEST(Enums, JsonIsTheBareInteger) {
  const Json doc = {{"state", ControlPilotState::C}, {"meter", MeterType::UNKNOWN}};
  EXPECT_EQ(doc, (Json{{"state", 2}, {"meter", 999}}));
  EXPECT_EQ(Json(3).get<MeterType>(), MeterType::EASTRON);
  EXPECT_THROW(Json(4).get<MeterType>(), dcf::ValueError);
  EXPECT_THROW(Json("C").get<ControlPilotState>(), dcf::TypeError);
}

TEST(Enums, CloudMeterCodes) {
  struct ToLocal {
    int64_t code;
    std::optional<int> local;
  };
  for (const auto& c : std::vector<ToLocal>{{16, 3}, {17, 1}, {18, 0}, {24, std::nullopt}}) {
    EXPECT_EQ(meter_type_kastel_to_local(c.code), c.local) << c.code;
  }
  // Refused codes raise the general kind only, not a value or type error.
  for (int64_t code : {0, 3, 19, -1, 999}) {
    try {
      meter_type_kastel_to_local(code);
      ADD_FAILURE() << code;
    } catch (const dcf::ValueError&) {
      ADD_FAILURE() << code;
    } catch (const dcf::TypeError&) {
      ADD_FAILURE() << code;
    } catch (const dcf::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Meter type " + std::to_string(code) + " is not valid");
    }
  }
  EXPECT_EQ(error_of([] { meter_type_kastel_to_local(std::nullopt); }),
            "Meter type None is not valid");

  struct ToCloud {
    std::optional<int64_t> local;
    std::optional<int> code;
  };
  for (const auto& c : std::vector<ToCloud>{
           {std::nullopt, 24}, {0, 18}, {1, 17}, {3, 16}, {2, std::nullopt}, {999, std::nullopt}}) {
    EXPECT_EQ(meter_type_local_to_kastel(c.local), c.code) << c.local.value_or(-1);
  }
  EXPECT_EQ(meter_type_local_to_kastel(MeterType::EASTRON), 16);
  EXPECT_EQ(error_of([] { meter_type_local_to_kastel(4); }), "4 is not a valid MeterType");
  EXPECT_THROW(meter_type_local_to_kastel(4), dcf::ValueError);

  // Out and back again.
  for (std::optional<int64_t> local : std::vector<std::optional<int64_t>>{0, 1, 3, std::nullopt}) {
    const auto code = meter_type_local_to_kastel(local);
    ASSERT_TRUE(code.has_value());
    const auto back = meter_type_kastel_to_local(*code);
    EXPECT_EQ(back.has_value(), local.has_value());
    if (local) {
      EXPECT_EQ(*back, *local);
    }
  }
}
