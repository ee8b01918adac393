#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/comm_module/station_services.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "tests/evse/framing/link_fixture.hpp"

namespace dcf::evse::whitebeet::testing {

// A driver on the production link to the module model with the station's services, and its
// session flags on the Redis pair. The link is started; each driver is stopped at the end.
class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture();
  ~DriverFixture() override;

  Whitebeet& driver() { return *_drivers.front(); }
  // Another driver on the same module (the first one stopped).
  Whitebeet& fresh_driver();
  WhitebeetFlags& flags() { return *_flags; }
  sim::StationModuleModel& module() { return *_module; }
  std::string control(std::vector<std::string> args) { return _link.control(std::move(args)); }
  std::uint64_t host_frames();
  framing::testing::LinkFixture& link() { return _link; }
  // The requests the module took, in order (kept by the model's handler).
  std::vector<sim::HostFrame> requests();
  // The payloads, in hex, of the requests with that module id and sub id.
  std::vector<std::string> payloads(std::uint8_t mod_id, std::uint8_t sub_id);
  // "29 40" for each request, in order.
  std::vector<std::string> request_ids();

 private:
  Whitebeet& add_driver();

  sim::StationModuleModel* _module;
  framing::testing::LinkFixture _link;
  std::unique_ptr<WhitebeetFlags> _flags;
  std::vector<std::unique_ptr<Whitebeet>> _drivers;
  std::mutex _requests_mutex;  // guards _requests
  std::vector<sim::HostFrame> _requests;
};

}  // namespace dcf::evse::whitebeet::testing
