#include "tests/evse/whitebeet/driver_fixture.hpp"

#include "platform/clock.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::evse::whitebeet::testing {
namespace {

std::unique_ptr<sim::CommModuleModel> station_module(sim::StationModuleModel*& made) {
  auto model = std::make_unique<sim::StationModuleModel>();
  made = model.get();
  return model;
}

toolbox::Json static_config(std::string_view, std::string_view pty) {
  return pty == "whitebeet_iface"
             ? toolbox::Json{{"type", "spi"}, {"bus", 1}, {"device", 0}}
             : toolbox::Json{{"rx_ready", 17}, {"tx_pending", 23}, {"alt_cs", 18}, {"reset", 24}};
}

}  // namespace

DriverFixture::DriverFixture()
    : _link(station_module(_module)),
      _flags(std::make_unique<WhitebeetFlags>(dcf::testing::RedisPair::get().volatile_socket())) {
  add_driver();
}

DriverFixture::~DriverFixture() {
  for (auto& driver : _drivers) {
    driver->stop();
  }
}

Whitebeet& DriverFixture::fresh_driver() {
  for (auto& driver : _drivers) {
    driver->stop();  // one link on the module at a time
  }
  return add_driver();
}

Whitebeet& DriverFixture::add_driver() {
  Whitebeet::Seams seams;
  seams.framing.read_static_config = static_config;
  seams.read_static_config = static_config;
  seams.framing.make_adapter = [](const framing::LinkSettings& settings,
                                  framing::FrameBacklog& backlog) {
    // The adapter's one-second pause after opening the device, on a manual clock.
    platform::ManualClock clock;
    platform::ScopedClock scoped(clock);
    return framing::make_spi_adapter(settings, backlog);
  };
  _drivers.push_back(std::make_unique<Whitebeet>(*_flags, std::move(seams)));
  _drivers.back()->framing.initialize_framing();
  return *_drivers.back();
}

std::uint64_t DriverFixture::host_frames() {
  const std::string counts = _link.control({"counts"});
  return std::stoull(counts.substr(counts.find(' ') + 1));
}

}  // namespace dcf::evse::whitebeet::testing
