#include "sim/comm_module/station_services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "sim/comm_module/car/car_model.hpp"
#include "sim/comm_module/module_files.hpp"
#include "sim/comm_module/schedules_layout.hpp"
#include "sim/comm_module/station_requests.hpp"
#include "sim/comm_module/update_services.hpp"

namespace dcf::sim {
namespace {

constexpr std::uint8_t ACCEPTED = 0;
constexpr std::uint8_t UNKNOWN_SUB_ID = 2;
constexpr std::uint8_t MALFORMED_DATA = 4;
constexpr std::uint8_t UNEXPECTED_MESSAGE = 5;
constexpr std::uint8_t ALREADY_STOPPED = 16;

enum SlacState {
  NOT_INITIALIZED,
  IDLE,
  STARTING,
  STARTED_BUT_NOT_RUNNING,
  RUNNING,
  READY,
  FAILURE
};

Answer status(std::uint8_t code) {
  return std::vector<std::uint8_t>{code};
}

int pilot_letter(const std::string& text) {
  if (text.size() != 1 || text[0] < 'A' || text[0] > 'F') {
    throw std::invalid_argument("pilot state A to F: " + text);
  }
  return text[0] - 'A';
}

}  // namespace

// --- control pilot ---

Answer ControlPilotService::request(const HostFrame& frame, CommModuleModel& module) {
  const std::vector<std::uint8_t>& data = frame.payload;
  switch (frame.sub_id) {
    case 0x40:  // set mode
      if (data.size() != 1 || data[0] > 1) {
        return status(MALFORMED_DATA);
      }
      _mode = data[0];
      return status(ACCEPTED);
    case 0x41:
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_mode)};
    case 0x42:  // start
      if (_running) {
        return status(UNEXPECTED_MESSAGE);
      }
      _running = true;
      return status(ACCEPTED);
    case 0x43:  // stop
      if (!_running) {
        return status(UNEXPECTED_MESSAGE);
      }
      _running = false;
      return status(ACCEPTED);
    case 0x44: {  // set duty cycle
      if (data.size() != 2 || (data[0] << 8 | data[1]) > 1000) {
        return status(MALFORMED_DATA);
      }
      _duty_permill = data[0] << 8 | data[1];
      _slac.check_matching(module);
      return status(ACCEPTED);
    }
    case 0x45:
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_duty_permill >> 8),
                                       static_cast<std::uint8_t>(_duty_permill & 0xFF)};
    case 0x46:
      if (data.size() != 1) {
        return status(MALFORMED_DATA);
      }
      _resistor = data[0];
      return status(ACCEPTED);
    case 0x47:
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_resistor)};
    case 0x48:
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_car.pilot_state)};
    case 0x4B: {
      // Without the service running there is no pilot signal: 0 V.
      const std::uint32_t raw = AD_COUNTS[_running ? _car.pilot_state : 4];
      return std::vector<std::uint8_t>{
          ACCEPTED, static_cast<std::uint8_t>(raw >> 24), static_cast<std::uint8_t>(raw >> 16),
          static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)};
    }
    default:
      return status(UNKNOWN_SUB_ID);
  }
}

void ControlPilotService::reset(CommModuleModel&) {
  _mode = 255;
  _duty_permill = 1000;
  _resistor = 0;
  _running = false;
}

void ControlPilotService::set_car_state(int state, CommModuleModel& module) {
  if (state == _car.pilot_state) {
    return;
  }
  _car.pilot_state = state;
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(state)};
  module.queue_frame(0x29, 0x81, 0xFF, payload);
  _slac.check_matching(module);
}

std::string ControlPilotService::command(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "state") {
    return fmt::format("mode {} duty {} resistor {} running {}", _mode, _duty_permill, _resistor,
                       _running ? 1 : 0);
  }
  return ModuleService::command(args);
}

// --- SLAC ---

Answer SlacService::request(const HostFrame& frame, CommModuleModel& module) {
  const std::vector<std::uint8_t>& data = frame.payload;
  switch (frame.sub_id) {
    case 0x42:  // start
      if (data.size() != 1 || data[0] > 1) {
        return status(MALFORMED_DATA);
      }
      _state = STARTING;
      _matching_scheduled = false;
      module.schedule(std::chrono::seconds(1), [this] {
        if (_state == STARTING) {
          _state = STARTED_BUT_NOT_RUNNING;
        }
      });
      return status(ACCEPTED);
    case 0x43:  // stop
      if (_state == NOT_INITIALIZED || _state == IDLE) {
        return status(ALREADY_STOPPED);
      }
      _state = IDLE;
      _matching_scheduled = false;
      return status(ACCEPTED);
    case 0x44:  // start matching
      if (_state != STARTED_BUT_NOT_RUNNING) {
        return status(UNEXPECTED_MESSAGE);
      }
      _state = RUNNING;
      check_matching(module);
      return status(ACCEPTED);
    case 0x45:
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_state)};
    case 0x4B:
      if (data.size() != 1) {
        return status(MALFORMED_DATA);
      }
      _validation = data[0];
      return status(ACCEPTED);
    default:
      return status(UNKNOWN_SUB_ID);
  }
}

void SlacService::check_matching(CommModuleModel& module) {
  if (_state != RUNNING || _matching_scheduled || _pilot == nullptr ||
      _pilot->duty_permill() != 50 || !_car.plugged()) {
    return;
  }
  _matching_scheduled = true;
  module.schedule(_car.matching_time, [this, &module] {
    if (_state != RUNNING || !_matching_scheduled) {
      return;
    }
    _matching_scheduled = false;
    _state = _car.matching_succeeds ? READY : FAILURE;
    module.queue_frame(0x28, _car.matching_succeeds ? 0x80 : 0x81, 0xFF, {});
    if (_car.matching_ended) {
      _car.matching_ended(_car.matching_succeeds);
    }
  });
}

void SlacService::reset(CommModuleModel&) {
  _state = IDLE;
  _validation = 0;
  _matching_scheduled = false;
}

std::string SlacService::command(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "state") {
    return fmt::format("state {} validation {}", _state, _validation);
  }
  return ModuleService::command(args);
}

// --- system, timer, network ---

Answer SystemService::request(const HostFrame& frame, CommModuleModel&) {
  const std::vector<std::uint8_t>& data = frame.payload;
  if (frame.mod_id == 0x10 && frame.sub_id == 0x41) {
    std::vector<std::uint8_t> answer{ACCEPTED, static_cast<std::uint8_t>(_version.size())};
    answer.insert(answer.end(), _version.begin(), _version.end());
    return answer;
  }
  if (frame.mod_id == 0x12 && frame.sub_id == 0x40) {
    if (data.size() != 8 || data[0] != 0) {
      return status(MALFORMED_DATA);
    }
    _clock = data;
    return status(ACCEPTED);
  }
  if (frame.mod_id == 0x05 && frame.sub_id == 0x55) {
    if (data.size() != 1 || data[0] > 1) {
      return status(MALFORMED_DATA);
    }
    _port_mirror = data[0];
    return status(ACCEPTED);
  }
  if (frame.mod_id == 0x05 && frame.sub_id == 0x50) {
    // One interface, up, with its MAC address.
    return std::vector<std::uint8_t>{ACCEPTED, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  }
  return status(UNKNOWN_SUB_ID);
}

std::string SystemService::command(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "version") {
    if (args[1].size() > 255) {
      throw std::invalid_argument("a version text has at most 255 bytes");
    }
    _version = args[1];
    return "OK";
  }
  if (args.size() == 1 && args[0] == "clock") {
    if (_clock.empty()) {
      return "unset";
    }
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", _clock[1] << 8 | _clock[2],
                       _clock[3], _clock[4], _clock[5], _clock[6], _clock[7]);
  }
  if (args.size() == 1 && args[0] == "port_mirror") {
    return std::to_string(_port_mirror);
  }
  return ModuleService::command(args);
}

// --- V2G ---

namespace {

// Whether a metering receipt request fits its layout: meter id, reading, signature, status,
// timestamp. The meter id has no length field: try every split.
bool meter_receipt_fits(const std::vector<std::uint8_t>& data) {
  for (std::size_t id = 0; id <= std::min<std::size_t>(data.size(), 128); ++id) {
    std::size_t at = id;
    const auto take_presence = [&](std::size_t size) {
      if (at >= data.size() || data[at] > 1) {
        return false;
      }
      at += 1 + (data[at] == 1 ? size : 0);
      return at <= data.size();
    };
    if (!take_presence(8)) {
      continue;
    }
    if (at >= data.size()) {
      continue;
    }
    at += 1 + data[at];  // signature
    if (at >= data.size()) {
      continue;
    }
    at += 1 + 2 * static_cast<std::size_t>(data[at]);  // status list
    if (at > data.size() || !take_presence(8)) {
      continue;
    }
    if (at == data.size()) {
      return true;
    }
  }
  return false;
}

// The fields of a configuration request: two counted ids, three counted code lists, two flags.
struct Configuration {
  std::vector<std::uint8_t> din, iso, protocols, payments, modes;
  std::uint8_t installation = 0, update = 0;
};

std::optional<Configuration> decode_configuration(const std::vector<std::uint8_t>& data) {
  Configuration c;
  std::size_t at = 0;
  const auto counted = [&](std::vector<std::uint8_t>& into) {
    if (at >= data.size() || at + 1 + data[at] > data.size()) {
      return false;
    }
    into.assign(data.begin() + static_cast<long>(at) + 1,
                data.begin() + static_cast<long>(at) + 1 + data[at]);
    at += 1 + data[at];
    return true;
  };
  if (!counted(c.din) || !counted(c.iso) || !counted(c.protocols) || !counted(c.payments) ||
      !counted(c.modes) || at + 2 != data.size()) {
    return std::nullopt;
  }
  c.installation = data[at];
  c.update = data[at + 1];
  return c;
}

}  // namespace

Answer V2gService::request(const HostFrame& frame, CommModuleModel&) {
  const std::vector<std::uint8_t>& data = frame.payload;
  bool fits = true;
  switch (frame.sub_id) {
    case 0x40:
      if (data.size() != 1 || data[0] > 1) {
        return status(MALFORMED_DATA);
      }
      _mode = data[0];
      return status(ACCEPTED);
    case 0x41:
      return std::vector<std::uint8_t>{ACCEPTED, static_cast<std::uint8_t>(_mode)};
    case 0x42:
      _started = true;
      return status(ACCEPTED);
    case 0x43:
      _started = false;
      return status(ACCEPTED);
    case 0x6A:
      fits = data.empty();
      if (fits) {
        _listening = true;
      }
      break;
    case 0x70:
      fits = data.empty();
      if (fits) {
        _listening = false;
      }
      break;
    case 0x6B:
    case 0x6D:
      fits = read_verdict(data).has_value();
      break;
    case 0x6E:
    case 0x6F:
      fits = data.empty();
      break;
    case 0x73:
      fits = !data.empty() && data[0] <= 2 && data.size() <= 6001;
      break;
    case 0x74:
      fits = meter_receipt_fits(data);
      break;
    case 0x75:
      fits = read_station_notice(data).has_value();
      break;
    case 0x76:
      fits = data.size() == 2;
      break;
    case 0x62: {
      const std::optional<DcLimits> limits = read_dc_limits(data);
      fits = limits.has_value();
      if (fits) {
        _dc_limits = limits;
      }
      break;
    }
    case 0x63: {
      const std::optional<DcUpdate> update = read_dc_update(data);
      fits = update.has_value();
      if (fits) {
        _dc_update = update;
      }
      break;
    }
    case 0x64:
      if (!_dc_limits) {
        return status(UNEXPECTED_MESSAGE);
      }
      return dc_parameters_answer(*_dc_limits, _dc_update ? &*_dc_update : nullptr);
    case 0x65:
      fits = data.size() == 7 && data[0] <= 1;
      break;
    case 0x6C:
      fits = schedules_fit(data);
      break;
    case 0x66:
      fits = (data.size() == 2 && data[0] <= 1 && data[1] == 0) ||
             (data.size() == 5 && data[0] <= 1 && data[1] == 1);
      break;
    case 0x60:
      fits = decode_configuration(data).has_value();
      if (fits) {
        _configuration = data;
      }
      break;
    case 0x61: {
      // Read back in its own order: the certificate flags before the modes, and only with
      // payment method 1.
      const Configuration c = decode_configuration(_configuration).value_or(Configuration{});
      std::vector<std::uint8_t> answer{ACCEPTED};
      for (const auto* part : {&c.din, &c.iso, &c.protocols, &c.payments}) {
        answer.push_back(static_cast<std::uint8_t>(part->size()));
        answer.insert(answer.end(), part->begin(), part->end());
      }
      if (std::find(c.payments.begin(), c.payments.end(), 1) != c.payments.end()) {
        answer.push_back(c.installation);
        answer.push_back(c.update);
      }
      answer.push_back(static_cast<std::uint8_t>(c.modes.size()));
      answer.insert(answer.end(), c.modes.begin(), c.modes.end());
      return answer;
    }
    default:
      // The configuration and charging-parameter commands: taken as they come.
      if (frame.sub_id < 0x60 || frame.sub_id > 0x6C) {
        return status(UNKNOWN_SUB_ID);
      }
      break;
  }
  if (!fits) {
    return status(MALFORMED_DATA);
  }
  _records.push_back({frame.sub_id, data});
  if (_observer) {
    _observer(frame);
  }
  return status(ACCEPTED);
}

void V2gService::reset(CommModuleModel&) {
  _mode = 2;
  _started = false;
  _listening = false;
}

std::string V2gService::command(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "state") {
    return fmt::format("mode {} started {} listening {}", _mode, _started ? 1 : 0,
                       _listening ? 1 : 0);
  }
  if (args.size() == 1 && args[0] == "records") {
    std::string text;
    for (const Record& record : _records) {
      text += fmt::format("{:02x} ", record.sub_id);
      for (const std::uint8_t b : record.payload) {
        text += fmt::format("{:02x}", b);
      }
      text += "\n";
    }
    return text;
  }
  return ModuleService::command(args);
}

// --- the whole set ---

namespace {

ModelOptions without(ModelOptions options, std::string_view key) {
  if (const auto found = options.find(key); found != options.end()) {
    options.erase(found);
  }
  return options;
}

}  // namespace

StationModuleModel::StationModuleModel(const ModelOptions& options)
    : CommModuleModel(without(without(options, "pib_file"), "dc_update_ms")) {
  _services.install(*this);
  long long dc_update_ms = DEFAULT_DC_UPDATE_MS;
  if (const auto found = options.find("dc_update_ms"); found != options.end()) {
    dc_update_ms = parse_knob_integer("dc_update_ms", found->second);
    if (dc_update_ms < 0) {
      throw std::invalid_argument("dc_update_ms must not be negative: " + found->second);
    }
  }
  _services.dispatcher().set_answer_time(V2G_MOD_ID, DC_UPDATE_SUB_ID,
                                         std::chrono::milliseconds(dc_update_ms));
  if (const auto found = options.find("pib_file"); found != options.end()) {
    std::ifstream file(found->second, std::ios::binary);
    if (!file.is_open()) {
      throw std::invalid_argument("pib_file: cannot read " + found->second);
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    auto* pib = dynamic_cast<PibService*>(_services.dispatcher().service(0x2A));
    pib->load(pib_block_of_file(bytes));
  }
}

StationServices::StationServices() {
  auto slac = std::make_unique<SlacService>(_car);
  auto pilot = std::make_unique<ControlPilotService>(_car, *slac);
  slac->attach(*pilot);
  _pilot = pilot.get();
  _slac = slac.get();
  auto v2g = std::make_unique<V2gService>();
  _v2g = v2g.get();
  _dispatcher.add(0x27, std::move(v2g));
  _dispatcher.add(0x28, std::move(slac));
  _dispatcher.add(0x29, std::move(pilot));
  auto system = std::make_unique<SystemService>();
  SystemService* shared = system.get();
  _dispatcher.add(0x10, std::move(system));
  // One object serves the three small services; the others hold it without owning it.
  struct Alias final : ModuleService {
    explicit Alias(SystemService& target) : target(target) {}
    Answer request(const HostFrame& frame, CommModuleModel& module) override {
      return target.request(frame, module);
    }
    std::string command(const std::vector<std::string>& args) override {
      return target.command(args);
    }
    SystemService& target;
  };
  _dispatcher.add(0x12, std::make_unique<Alias>(*shared));
  _dispatcher.add(0x05, std::make_unique<Alias>(*shared));
  add_update_services(_dispatcher, *shared);
  _v2g->set_observer([this](const HostFrame& frame) {
    if (_car_model) {
      _car_model->station_request(frame);
    }
  });
  _car.matching_ended = [this](bool matched) {
    if (_car_model) {
      _car_model->matching_ended(matched);
    }
  };
}

StationServices::~StationServices() = default;

void StationServices::load_car(car::Scenario scenario, CommModuleModel& module) {
  // The answer knobs are tried on a dispatcher of their own first: all are taken or none.
  ServiceDispatcher probe;
  const auto words = [](const std::string& knob) {
    std::vector<std::string> args{"answer"};
    std::istringstream in(knob);
    for (std::string word; in >> word;) {
      args.push_back(word);
    }
    return args;
  };
  for (std::size_t i = 0; i < scenario.answers.size(); ++i) {
    try {
      probe.command(words(scenario.answers[i]));
    } catch (const std::invalid_argument& e) {
      throw car::ScenarioError(scenario.source + ": module.answers[" + std::to_string(i) +
                               "]: " + e.what());
    }
  }
  for (const std::string& knob : scenario.answers) {
    _dispatcher.command(words(knob));
  }
  if (scenario.firmware_version) {
    _dispatcher.command({"service", "16", "version", *scenario.firmware_version});
  }
  if (scenario.boot_ms) {
    module.set_boot_time(std::chrono::milliseconds(*scenario.boot_ms));
  }
  _car_model.reset();
  _car_model = std::make_unique<car::CarModel>(std::move(scenario), module, *_pilot, _car);
  if (_serving) {
    _car_model->start();
  }
}

void StationServices::start_car(CommModuleModel&) {
  _serving = true;
  if (_car_model) {
    _car_model->start();
  }
}

void StationServices::install(CommModuleModel& module) {
  _dispatcher.install(module);
  module.set_reset_hook([this](bool in_reset, CommModuleModel& m) {
    if (in_reset) {
      _dispatcher.reset(m);
      if (_car_model) {
        _car_model->module_reset();
      }
    }
  });
  module.set_command_extension(
      [this, &module](const std::vector<std::string>& args) -> std::optional<std::string> {
        if (!args.empty() && args[0] == "car") {
          return car_command(args, module);
        }
        return _dispatcher.command(args);
      });
}

std::string StationServices::car_command(const std::vector<std::string>& args,
                                         CommModuleModel& module) {
  if (args.size() == 3 && args[1] == "pilot") {
    _pilot->set_car_state(pilot_letter(args[2]), module);
    return "OK";
  }
  if (args.size() == 4 && args[1] == "matching" && (args[2] == "ok" || args[2] == "fail")) {
    _car.matching_succeeds = args[2] == "ok";
    _car.matching_time = std::chrono::milliseconds(
        static_cast<long long>(parse_knob_number("matching", args[3]) * 1000));
    _slac->check_matching(module);
    return "OK";
  }
  if (args.size() == 3 && args[1] == "scenario") {
    load_car(car::load_scenario(args[2]), module);
    return "OK";
  }
  if (args.size() == 2 && args[1] == "summary") {
    std::string text;
    if (_car_model) {
      for (const std::string& line : _car_model->summaries()) {
        text += line + "\n";
      }
    }
    return text;
  }
  if (args.size() == 2 && args[1] == "state") {
    return _car_model ? _car_model->state() : "none";
  }
  throw std::invalid_argument(
      "car pilot <A-F> | car matching ok|fail <seconds> | car scenario <path> | car summary | "
      "car state");
}

}  // namespace dcf::sim
