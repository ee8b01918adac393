#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/evse/whitebeet/test_clock.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::evse::whitebeet::testing {
namespace {

// The driver's frames and its reading of the answers are under test here, not the module's pace:
// DC updates are answered at once, so that a busy machine does not spend the driver's 0.15 s
// answer wait on top of the module's own time.
std::unique_ptr<sim::CommModuleModel> station_module(sim::StationModuleModel*& made) {
  auto model = std::make_unique<sim::StationModuleModel>(sim::ModelOptions{{"dc_update_ms", "0"}});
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
  sim::ServiceDispatcher& dispatcher = _module->services().dispatcher();
  _module->set_handler([this, &dispatcher](const sim::HostFrame& frame, sim::CommModuleModel& m) {
    {
      std::lock_guard guard(_requests_mutex);
      _requests.push_back(frame);
    }
    dispatcher.handle(frame, m);
  });
  add_driver();
}

std::vector<sim::HostFrame> DriverFixture::requests() {
  std::lock_guard guard(_requests_mutex);
  return _requests;
}

std::vector<std::string> DriverFixture::payloads(std::uint8_t mod_id, std::uint8_t sub_id) {
  std::vector<std::string> found;
  for (const sim::HostFrame& frame : requests()) {
    if (frame.mod_id == mod_id && frame.sub_id == sub_id) {
      std::string text;
      for (const std::uint8_t b : frame.payload) {
        text += fmt::format("{:02x}", b);
      }
      found.push_back(text);
    }
  }
  return found;
}

std::vector<std::string> DriverFixture::request_ids() {
  std::vector<std::string> found;
  for (const sim::HostFrame& frame : requests()) {
    found.push_back(fmt::format("{:02x} {:02x}", frame.mod_id, frame.sub_id));
  }
  return found;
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
    platform::ManualClock& clock = testing::lasting_clock<platform::ManualClock>();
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
