#include "tests/evse/whitebeet/car/car_fixture.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "tests/fixtures/files.hpp"

namespace dcf::evse::whitebeet::testing {

toolbox::Json base_scenario() {
  return toolbox::parse_json(R"({
    "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
    "battery": {"capacity_wh": 20, "voltage": 400, "initial_soc": 50, "target_soc": 80},
    "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
    "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 0, "unplug_s": 0.2})");
}

std::string write_scenario(const std::filesystem::path& dir, const toolbox::Json& scenario) {
  const std::string path = (dir / "car.json").string();
  std::ofstream(path) << toolbox::dump_json(scenario);
  return path;
}

std::string CarFixture::load(const toolbox::Json& scenario) {
  return control({"car", "scenario", write_scenario(dir.path(), scenario)});
}

std::vector<toolbox::Json> CarFixture::summaries() {
  std::vector<toolbox::Json> found;
  std::istringstream lines(control({"car", "summary"}));
  for (std::string line; std::getline(lines, line);) {
    found.push_back(toolbox::parse_json(line));
  }
  return found;
}

toolbox::Json CarFixture::wait_summary(std::size_t n) {
  std::vector<toolbox::Json> found;
  dcf::testing::wait_until(
      [&] {
        found = summaries();
        return found.size() >= n;
      },
      std::chrono::seconds(30));
  return found.size() >= n ? found[n - 1] : toolbox::Json();
}

toolbox::Json CarFixture::run_session(std::size_t n) {
  if (!station.match()) {
    return toolbox::Json();
  }
  station.set_up_session();
  toolbox::Json summary = wait_summary(n);
  end_when_unplugged();
  return summary;
}

void CarFixture::end_when_unplugged() {
  dcf::testing::wait_until([&] { return driver().controlPilotGetState() == 0; });
  station.end_session();
}

std::vector<CarFixture::Traced> CarFixture::traced(const std::string& direction,
                                                   std::uint8_t mod_id, std::uint8_t sub_id) {
  std::vector<Traced> found;
  const std::string ids = fmt::format("{:02x} {:02x}", mod_id, sub_id);
  for (const std::string& line : link().trace()) {
    std::istringstream words(line);
    std::string stamp, tag;
    words >> stamp >> tag;
    std::string rest;
    std::getline(words, rest);
    if (tag != direction || rest.compare(1, ids.size(), ids) != 0) {
      continue;
    }
    Traced frame{std::stod(stamp), {}};
    std::istringstream bytes(rest.substr(1 + ids.size()));
    std::string byte;
    bytes >> byte;  // the request id
    while (bytes >> byte) {
      frame.payload.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    found.push_back(std::move(frame));
  }
  return found;
}

}  // namespace dcf::evse::whitebeet::testing
