#include "platform/sim/hub_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/fixtures/hub_simulator.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/errors.hpp"

namespace dcf::platform::sim {
namespace {

using testing::ScopedEnv;

constexpr const char* ENDPOINTS =
    R"({"dev-a": {"host": "localhost", "port": 4443, "ca_file": "/x/ca.pem"}, "bad": {"host": "h"}})";

TEST(HubEndpoint, ComesFromTheSimulatorsFileOutsideProductionOnly) {
  testing::TempDir dir("dcf-hubdir");
  dir.write("endpoints.json", ENDPOINTS);
  testing::ScopedHubDir hub_dir(dir.path().string());
  {
    ScopedEnv env("environment", "emulator");
    const auto e = hub_endpoint("dev-a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->host, "localhost");
    EXPECT_EQ(e->port, 4443);
    EXPECT_EQ(e->ca_file, "/x/ca.pem");
    // Named but unusable: an error, never the real hub.
    EXPECT_THROW(hub_endpoint("dev-b"), RuntimeError);
    EXPECT_THROW(hub_endpoint("bad"), RuntimeError);
  }
  for (const std::optional<std::string>& production :
       {std::optional<std::string>("production"), std::optional<std::string>()}) {
    ScopedEnv env("environment", production);
    EXPECT_FALSE(hub_endpoint("dev-a"));
  }
  ScopedEnv env("environment", "development");
  ScopedEnv unset("DCF_SIM_HUB_DIR", std::nullopt);
  EXPECT_FALSE(hub_endpoint("dev-a"));
}

TEST(HubEndpoint, AMissingOrMalformedFileIsAnError) {
  testing::TempDir dir("dcf-hubdir");
  testing::ScopedHubDir hub_dir(dir.path().string());
  ScopedEnv env("environment", "emulator");
  EXPECT_THROW(hub_endpoint("dev-a"), RuntimeError);
  dir.write("endpoints.json", "[1, 2");
  EXPECT_THROW(hub_endpoint("dev-a"), RuntimeError);
}

TEST(HubControl, AnUnreachableSimulatorIsAnOSError) {
  testing::TempDir dir("dcf-hubdir");
  EXPECT_THROW(hub_control(dir.path().string(), {"ping"}), OSError);
}

}  // namespace
}  // namespace dcf::platform::sim
