#include "src/evse/api/commands/evse_command.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::evse::api {
namespace {

using toolbox::Json;

TEST(EvseCommandTest, NewCommandsCarryTheirClassTheWallTimeAndAFreshUuid) {
  platform::ManualClock clock(1700000000.25);
  const platform::ScopedClock scoped(clock);
  const std::unique_ptr<EvseCommand> made[] = {
      std::make_unique<StopCommand>(), std::make_unique<GetChargerState>(),
      std::make_unique<IsIdle>(), std::make_unique<IsIdle>()};
  const char* names[] = {"StopCommand", "GetChargerState", "IsIdle", "IsIdle"};
  for (int i = 0; i < 4; ++i) {
    const Json d = made[i]->to_dict();
    EXPECT_EQ(
        d.dump(),
        Json({{"class", names[i]}, {"timestamp", clock.time()}, {"uuid", made[i]->uuid()}}).dump());
    const std::string& uuid = made[i]->uuid();
    EXPECT_TRUE(toolbox::is_canonical_uuid(uuid)) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
  }
  EXPECT_NE(made[2]->uuid(), made[3]->uuid());
}

TEST(EvseCommandTest, RebuiltCommandsKeepTheRequestsValues) {
  platform::ManualClock clock(1700000000.25);
  const platform::ScopedClock scoped(clock);
  for (const char* name : {"StopCommand", "GetChargerState", "IsIdle"}) {
    SCOPED_TRACE(name);
    // An integral timestamp hours old and a uuid of no canonical form, taken as they are.
    const auto command = EvseCommand::from_dict(
        {{"uuid", "Not-A-Uuid"}, {"extra", 1}, {"timestamp", 1600000000}, {"class", name}});
    EXPECT_EQ(command->class_name(), name);
    EXPECT_EQ(command->uuid(), "Not-A-Uuid");
    EXPECT_EQ(command->timestamp(), 1600000000.0);
    EXPECT_EQ(command->to_dict().dump(),
              Json({{"class", name}, {"timestamp", 1600000000.0}, {"uuid", "Not-A-Uuid"}}).dump());
  }
}

}  // namespace
}  // namespace dcf::evse::api
