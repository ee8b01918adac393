/*
 * Brings a station with a simulated car to idle and reads back what the station, the car and the
 * board did. The constructor starts the device simulator, starts the station on the simulator's
 * folder, registers the car's card and waits for each connector to be idle. A failure on the way
 * is kept as text, so a test checks error() before it uses the rest. Then load() puts a car on the
 * cable, and the waiting methods keep reading the program's output while the simulator is asked
 * for results. The free functions only build paths or take text apart.
 */
#include "tests/app/car_station.hpp"

#include <sstream>

#include "tests/app/cloud_station.hpp"
#include "tests/fixtures/files.hpp"

namespace dcf::testing::station {
namespace {

// The board's model is added under the same option that selects the development environment in the
// constructor, so the two always go together.
std::vector<std::string> models(const CarStation::Options& options) {
  std::vector<std::string> names = options.two_connectors
                                       ? two_connector_models()
                                       : std::vector<std::string>{"comm_module", "mfrc522"};
  if (options.board) {
    names.insert(names.begin(), "stm32");
  }
  return names;
}

}  // namespace

// The simulator is declared before the station, so it is there when the station starts and is
// destroyed after it.
CarStation::CarStation(Options options)
    : _car_module(options.two_connectors ? "comm_module#1" : "comm_module"),
      _devices(models(options)) {
  const std::size_t connectors = options.two_connectors ? 2 : 1;
  StationSetup setup;
  setup.static_cfg = read_file(
      std::string(DCF_SOURCE_DIR) + "/resources/" +
      (options.two_connectors ? "config_static_two_connectors.cfg" : "config_static.cfg"));
  // The station's configuration and the hub get the same number of connectors, so that each
  // configured device has its counterpart in the hub.
  if (options.hub_ca_dir) {
    setup.static_cfg = with_cloud_devices(setup.static_cfg, connectors);
    setup.hub = cloud_hub(*options.hub_ca_dir, connectors);
  }
  setup.sim_dir = _devices.dir();
  setup.environment = options.board ? "development" : "emulator";
  // A fixed gain: a calibration run at the first start could miss the card.
  setup.stored = {{"cfg:RFID.antenna_gain", "4"}};
  setup.stored.insert(setup.stored.end(), options.stored.begin(), options.stored.end());
  setup.stored_fields = options.stored_fields;
  setup.central_system = options.central_system;
  setup.persistent_folder_bytes = options.persistent_folder_bytes;
  setup.bluez = options.bluez;
  setup.data_folder_on_persistent_card = options.data_folder_on_persistent_card;
  _station = std::make_unique<Station>(setup);
  // Registering the card and waiting both need a started station, so a failed start ends here with
  // its reason kept.
  if (!_station->error().empty()) {
    _error = _station->error();
    return;
  }
  redis(_station->inside(PERSISTENT_SOCK),
        {"HSET", std::string("registered_rfid:") + CAR_CARD, "tag_id", CAR_CARD, "tag_name",
         "Test card", "reg_timestamp", "2024-05-01 10:20:30"});
  // "Evse-0", then "Evse-1": the first connector that is not idle in time ends the start, and the
  // output so far goes into the error.
  for (std::size_t conn = 0; conn < connectors; ++conn) {
    if (!_station->wait_for_line("Evse-" + std::to_string(conn), "Switching to state TIdle")) {
      _error = "connector " + std::to_string(conn) + " did not reach idle:\n" + _station->output();
      return;
    }
  }
}

namespace {

// With the folder "sim/cars/", "a" becomes <sources>/sim/cars/a.json and "tests/app/cars/a"
// becomes <sources>/tests/app/cars/a.json. An absolute path is returned as it is and so needs its
// own extension. The name must not be empty, because front() reads its first character.
std::string source_file(const std::string& name, const std::string& folder) {
  if (name.front() == '/') {
    return name;
  }
  const std::string root = std::string(DCF_SOURCE_DIR) + "/";
  return root + (name.find('/') == std::string::npos ? folder + name : name) + ".json";
}

}  // namespace

std::string car_scenario(const std::string& name) {
  return source_file(name, "sim/cars/");
}

std::string central_system_script(const std::string& name) {
  return source_file(name, "sim/central_system/scripts/");
}

void CarStation::load(const std::string& name) {
  _devices.control({"model", _car_module, "car", "scenario", car_scenario(name)});
}

std::vector<toolbox::Json> CarStation::summaries() {
  return summaries(_car_module);
}

std::vector<toolbox::Json> CarStation::summaries(const std::string& module) {
  std::vector<toolbox::Json> found;
  std::istringstream lines(_devices.control({"model", module, "car", "summary"}));
  for (std::string text; std::getline(lines, text);) {
    if (!text.empty()) {
      found.push_back(toolbox::parse_json(text));
    }
  }
  return found;
}

// Here n is the total the simulator returns, not the number of sessions added since the call. The
// count is taken before the deadline is checked, so sessions that are already there succeed even
// with no patience.
bool CarStation::wait_summaries(std::size_t n, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (summaries().size() < n) {
    // Reading the output keeps the program from blocking on a full pipe.
    if (std::chrono::steady_clock::now() > deadline || !_station->read_some()) {
      return false;
    }
  }
  return true;
}

bool CarStation::until(const std::function<bool()>& done, std::chrono::seconds patience) {
  return wait_until(
      [&] {
        // The result is ignored, unlike in wait_summaries(): `done` is still asked when there is
        // nothing more to read.
        _station->read_some();
        return done();
      },
      patience);
}

bool CarStation::line(const std::string& logger, const std::string& text,
                      std::chrono::seconds patience) {
  return _station->wait_for_line(logger, text, patience);
}

std::vector<double> CarStation::traced(const std::string& text) const {
  std::vector<double> stamps;
  for (const std::string& line : _devices.trace_lines()) {
    const std::size_t space = line.find(' ');
    // For "12.5 > 27 6d" and the text "> 27" the stamp is 12.5. A line without a space has no text
    // after a stamp and is passed over.
    if (space != std::string::npos && line.compare(space + 1, text.size(), text) == 0) {
      stamps.push_back(std::stod(line.substr(0, space)));
    }
  }
  return stamps;
}

// Needs the `board` option, since the stm32 model runs only with it. Reading stops at the first
// entry that is not a stamp, a register and a whole number.
std::vector<CarStation::BoardWrite> CarStation::board_writes() {
  std::vector<BoardWrite> found;
  std::istringstream lines(_devices.control({"model", "stm32", "writes"}));
  BoardWrite write;
  while (lines >> write.stamp >> write.reg >> write.value) {
    found.push_back(write);
  }
  return found;
}

// The length in the header decides where the text ends, so line breaks within it survive: in
// "$3\r\nabc\r\n" the header ends at 2 and three characters are taken from 4. A negative length,
// as in "$-1\r\n", is the null reply and gives "".
std::string bulk_text(const std::string& reply) {
  const std::size_t header_end = reply.find("\r\n");
  if (reply.empty() || reply[0] != '$' || header_end == std::string::npos) {
    return "";
  }
  const long size = std::stol(reply.substr(1, header_end - 1));
  return size < 0 ? "" : reply.substr(header_end + 2, static_cast<std::size_t>(size));
}

std::vector<std::size_t> positions(const std::string& output,
                                   const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  std::size_t from = 0;
  for (const auto& line : lines) {
    const std::size_t at = output.find(line, from);
    found.push_back(at);
    // The next search begins behind this match, so a line listed twice must occur twice. After a
    // miss it begins at the end of the output, and the lines that follow are not found either.
    from = at == std::string::npos ? output.size() : at + line.size();
  }
  return found;
}

std::vector<std::string> state_walk(int first, int last) {
  std::vector<std::string> lines;
  for (int t = first; t <= last; ++t) {
    lines.push_back("Switching to state T" + std::to_string(t));
  }
  return lines;
}

}  // namespace dcf::testing::station
