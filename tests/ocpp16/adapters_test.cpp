#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "ocpp16/adapters/charger_adapter.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"
#include "toolbox/errors.hpp"

namespace dcf::ocpp16 {
namespace {

// Neither interface can be instantiated, nor can a binding that leaves out a member.
static_assert(std::is_abstract_v<ChargerAdapter>);
static_assert(std::is_abstract_v<MeasurerAdapter>);

bool in(const std::vector<ConnectorState>& group, ConnectorState state) {
  return std::find(group.begin(), group.end(), state) != group.end();
}

TEST(ConnectorState, EveryMemberIsItsTextAndComesBackFromIt) {
  const std::vector<std::string> texts = {"Available", "Connected", "Preparing",
                                          "Charging",  "Finishing", "Unavailable",
                                          "Reserved",  "Faulted",   "Unknown"};
  const auto& members = ocpp::v16::enum_members<ConnectorState>();
  ASSERT_EQ(members.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(wire_text(members[i]), texts[i]);
    EXPECT_TRUE(members[i] == texts[i]);
    EXPECT_EQ(enum_from_text<ConnectorState>(texts[i]), members[i]);
    EXPECT_EQ(toolbox::Json(members[i]), toolbox::Json(texts[i]));
  }
  EXPECT_EQ(to_string(ConnectorState::charging), "ConnectorState.charging");
  // Texts are matched exactly, with case.
  EXPECT_FALSE(ConnectorState::charging == std::string("charging"));
  EXPECT_EQ(find_by_text<ConnectorState>("charging"), std::nullopt);
  EXPECT_THROW(enum_from_text<ConnectorState>("charging"), ValueError);
  // The seven shared texts are those of the OCPP statuses.
  EXPECT_TRUE(ConnectorState::faulted == ocpp::v16::ChargePointStatus::faulted);
}

TEST(ConnectorState, GroupsAreNewListsInOrder) {
  using S = ConnectorState;
  EXPECT_EQ(available_states(),
            (std::vector<S>{S::available, S::connected, S::preparing, S::charging, S::finishing}));
  EXPECT_EQ(unavailable_states(), (std::vector<S>{S::unavailable, S::faulted, S::unknown}));
  EXPECT_EQ(free_states(), (std::vector<S>{S::available, S::connected, S::preparing}));
  EXPECT_EQ(can_start_charge_states(),
            (std::vector<S>{S::available, S::connected, S::preparing, S::finishing, S::reserved}));

  std::vector<S> changed = available_states();
  changed.clear();
  EXPECT_EQ(available_states().size(), 5u);

  EXPECT_TRUE(in(unavailable_states(), S::faulted) && in(unavailable_states(), S::unknown));
  EXPECT_TRUE(in(can_start_charge_states(), S::reserved));
  EXPECT_FALSE(in(available_states(), S::reserved) || in(free_states(), S::reserved) ||
               in(unavailable_states(), S::reserved));
  EXPECT_TRUE(in(available_states(), S::charging));
  EXPECT_FALSE(in(free_states(), S::charging));
}

}  // namespace
}  // namespace dcf::ocpp16
