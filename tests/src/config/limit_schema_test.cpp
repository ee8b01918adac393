#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "redis_utils/redis_interface.hpp"
#include "src/config/schemas.hpp"
#include "tests/fixtures/fake_tools.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/config/schema_outcome.hpp"
#include "tests/src/config/station_store.hpp"

namespace dcf::morlan::config {
namespace {

namespace fs = std::filesystem;
using testing::expect_loads;
using testing::outcome;

TEST(LogLevelSchema, DefaultOrLoggers) {
  const char* range = "Must be greater than or equal to 0 and less than or equal to 50.";
  const std::string either =
      R"({"!": {"log_level": {"_schema": ["Either 'default' or 'loggers' should be set."]}}})";
  const std::string table_default =
      R"({"log_level": {"default": 20, "loggers": [{"name": "azure.iot", "level": 20},
          {"name": "SpiAdapter", "level": 50}, {"name": "FramingInterface", "level": 50}]}})";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {table_default, table_default},
      {R"({"log_level": {"default": 0}})", R"({"log_level": {"default": 0}})"},
      {R"({"log_level": {"default": 50}})", R"({"log_level": {"default": 50}})"},
      {R"({"log_level": {"default": 51}})",
       R"({"!": {"log_level": {"default": [")" + std::string(range) + R"("]}}})"},
      {R"({"log_level": {"default": -1}})",
       R"({"!": {"log_level": {"default": [")" + std::string(range) + R"("]}}})"},
      {R"({"log_level": {"loggers": []}})", R"({"log_level": {"loggers": []}})"},
      {R"({"log_level": {}})", either},
      // The presence rule runs only once the fields loaded.
      {R"({"log_level": {"default": null}})",
       R"({"!": {"log_level": {"default": ["Field may not be null."]}}})"},
      {R"({"log_level": {"loggers": [{}, {"name": ""}, {"name": "x"}]}})",
       R"({"log_level": {"loggers": [{}, {"name": ""}, {"name": "x"}]}})"},
      {R"({"log_level": {"loggers": [{"name": "a", "level": 60}]}})",
       R"({"!": {"log_level": {"loggers": {"0": {"level": [")" + std::string(range) + R"("]}}}}})"},
      {R"({"log_level": {"loggers": [{"name": ")" + std::string(129, 'n') + R"("}]}})",
       R"({"!": {"log_level": {"loggers": {"0": {"name": ["Longer than maximum length 128."]}}}}})"},
      {R"({"log_level": {"loggers": [null]}})",
       R"({"!": {"log_level": {"loggers": {"0": ["Field may not be null."]}}}})"},
      {R"({"log_level": {"default": 10, "extra": 1}})",
       R"({"!": {"log_level": {"extra": ["Unknown field."]}}})"},
  };
  for (const auto& [input, expected] : rows) {
    expect_loads(LogLevelSchema(), {{input.c_str(), expected.c_str()}});
  }
}

TEST(MobileIPSchema, AddressAndDhcpStart) {
  const char* net = "Must be greater than or equal to 0 and less than or equal to 255.";
  const char* dhcp = "Must be greater than or equal to 1 and less than or equal to 254.";
  const auto refused = [](const char* key, const char* message) {
    return R"({"!": {"mobile_ip": {")" + std::string(key) + R"(": [")" + message + R"("]}}})";
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"mobile_ip": {"net_addr": 155, "dhcp_start": 100}})",
       R"({"mobile_ip": {"net_addr": 155, "dhcp_start": 100}})"},
      {R"({"mobile_ip": {"net_addr": 0, "dhcp_start": 1}})",
       R"({"mobile_ip": {"net_addr": 0, "dhcp_start": 1}})"},
      {R"({"mobile_ip": {"net_addr": 255, "dhcp_start": 254}})",
       R"({"mobile_ip": {"net_addr": 255, "dhcp_start": 254}})"},
      {R"({"mobile_ip": {"net_addr": 256, "dhcp_start": 100}})", refused("net_addr", net)},
      {R"({"mobile_ip": {"net_addr": 1, "dhcp_start": 0}})", refused("dhcp_start", dhcp)},
      {R"({"mobile_ip": {"net_addr": 1, "dhcp_start": 255}})", refused("dhcp_start", dhcp)},
      {R"({"mobile_ip": {"net_addr": 1}})",
       refused("dhcp_start", "Missing data for required field.")},
      {R"({"mobile_ip": null})", R"({"!": {"mobile_ip": ["Field may not be null."]}})"},
  };
  for (const auto& [input, expected] : rows) {
    expect_loads(MobileIPSchema(), {{input.c_str(), expected.c_str()}});
  }
}

TEST(VoltageRangeSchema, MinBelowMax) {
  const char* refused = R"({"!": {"_schema": ["'min' must be less than 'max'"]}})";
  expect_loads(VoltageRangeSchema(),
               {
                   {R"({"min": 11, "max": 14})", R"({"min": 11.0, "max": 14.0})"},
                   {R"({"min": -14, "max": 2})", R"({"min": -14.0, "max": 2.0})"},
                   {R"({"min": 7, "max": 7})", refused},
                   {R"({"min": 9, "max": 7})", refused},
                   {R"({"min": 9})", R"({"!": {"max": ["Missing data for required field."]}})"},
               });
}

// The user power limits against the static limits, read from the store at every load.
class UserPowerSchemas : public ::testing::Test {
 protected:
  void SetUp() override { testing::station_store(); }
  void TearDown() override { set_limits(0, 40000); }

  static void set_limits(const Json& min_fb, const Json& max_fb) {
    const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
    ri.set("static_cfg:INTERNAL.min_power_fb", min_fb);
    ri.set("static_cfg:INTERNAL.max_power_fb", max_fb);
  }
};

TEST_F(UserPowerSchemas, WithinTheStaticLimits) {
  set_limits(1500, 22000);
  expect_loads(
      PowerSchema(),
      {
          {R"({"power": 1500})", R"({"power": 1500})"},
          {R"({"power": 22000})", R"({"power": 22000})"},
          {R"({"power": 1499})",
           R"({"!": {"power": ["Power less than minimum allowed (min_power_fb): 1500"]}})"},
          {R"({"power": 22001})",
           R"({"!": {"power": ["Power greater than maximum allowed (max_power_fb): 22000"]}})"},
          {R"({"power": -1})", R"({"!": {"power": ["Must be greater than or equal to 0."]}})"},
          {R"({"power": null})", R"({"!": {"power": ["Field may not be null."]}})"},
      });
  expect_loads(
      MinPowerSchema(),
      {{R"({"min_power": 1000})",
        R"({"!": {"min_power": ["Min Power less than minimum allowed (min_power_fb): 1500"]}})"},
       {R"({"min_power": 20000})", R"({"min_power": 20000})"}});
  expect_loads(
      MaxPowerSchema(false),
      {{R"({"max_power": 1000})",
        R"({"!": {"max_power": ["Max Power less than minimum allowed (min_power_fb): 1500"]}})"},
       {R"({"max_power": 2000})", R"({"max_power": 2000})"}});

  // A change of the limits applies to the next load; a fractional limit prints as stored.
  set_limits(0.5, 20000.0);
  expect_loads(
      PowerSchema(),
      {{R"({"power": 0})",
        R"({"!": {"power": ["Power less than minimum allowed (min_power_fb): 0.5"]}})"},
       {R"({"power": 20001})",
        R"({"!": {"power": ["Power greater than maximum allowed (max_power_fb): 20000.0"]}})"}});
}

TEST_F(UserPowerSchemas, ALimitThatIsNoNumberRefusesThePower) {
  set_limits("", 20000);
  expect_loads(PowerSchema(),
               {{R"({"power": 10})",
                 R"({"!": {"power": ["Power cannot be checked: min_power_fb is ''"]}})"}});
}

class TimezoneSchemaTest : public ::testing::Test {
 protected:
  dcf::testing::FakeTools tools;
};

TEST_F(TimezoneSchemaTest, NamesTheSystemLists) {
  tools.add("timedatectl", {"Europe/Madrid\nUTC\n"});
  expect_loads(TimezoneSchema(),
               {
                   {R"({"timezone": "Europe/Madrid"})", R"({"timezone": "Europe/Madrid"})"},
                   {R"({"timezone": "UTC"})", R"({"timezone": "UTC"})"},
                   {R"({"timezone": "europe/madrid"})",
                    R"({"!": {"timezone": ["Invalid timezone: europe/madrid"]}})"},
                   {R"({"timezone": ""})", R"({"!": {"timezone": ["Invalid timezone: "]}})"},
                   {R"({"timezone": "Mars/Olympus"})",
                    R"({"!": {"timezone": ["Invalid timezone: Mars/Olympus"]}})"},
               });
  EXPECT_EQ(tools.argvs("timedatectl").size(), 5u);
  EXPECT_EQ(tools.argvs("timedatectl")[0],
            (std::vector<std::string>{"timedatectl", "list-timezones"}));

  // Null and an absent zone pass without asking the system.
  tools.clear_calls();
  expect_loads(TimezoneSchema(false),
               {{R"({"timezone": null})", R"({"timezone": null})"}, {R"({})", R"({})"}});
  EXPECT_TRUE(tools.calls().empty());
}

// A listing that fails refuses every name from outside, and keeps the one the store holds.
TEST_F(TimezoneSchemaTest, AListingThatFailsRefusesNewNamesAndKeepsTheStoredOne) {
  tools.add("timedatectl", {"", 1, "no bus"});
  dcf::testing::LogCapture cap("TimezoneSetter");
  expect_loads(TimezoneSchema(),
               {{R"({"timezone": "UTC"})", R"({"!": {"timezone": ["Invalid timezone: UTC"]}})"}});
  EXPECT_TRUE(cap.contains(log::ERROR, "Failed to list timezones: no bus"));
  expect_loads(TimezoneSchema(false), {{R"({"timezone": "UTC"})", R"({"timezone": "UTC"})"}});

  // The tool missing altogether is a failed listing too.
  cap.clear();
  ::setenv("PATH", tools.bin().c_str(), 1);  // the fakes only, without timedatectl
  fs::remove(tools.bin() / "timedatectl");
  expect_loads(TimezoneSchema(),
               {{R"({"timezone": "UTC"})", R"({"!": {"timezone": ["Invalid timezone: UTC"]}})"}});
  expect_loads(TimezoneSchema(false), {{R"({"timezone": "UTC"})", R"({"timezone": "UTC"})"}});
  EXPECT_TRUE(cap.contains(
      log::ERROR, "Failed to list timezones: [Errno 2] No such file or directory: 'timedatectl'"))
      << ::testing::PrintToString(cap.messages());
}

}  // namespace
}  // namespace dcf::morlan::config
