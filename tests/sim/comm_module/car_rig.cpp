#include "tests/sim/comm_module/car_rig.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/comm_module/car/scenario.hpp"
#include "sim/comm_module/physical_value.hpp"

namespace dcf::sim::testing {
namespace {

constexpr double STEP_S = 0.01;
constexpr double UPDATE_PERIOD_S = 0.05;

Bytes values(std::initializer_list<double> numbers) {
  Bytes out;
  for (const double number : numbers) {
    append(out, PhysicalValue::of(number));
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

toolbox::Json base_scenario() {
  return toolbox::parse_json(R"({
    "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
    "battery": {"capacity_wh": 20, "voltage": 400, "initial_soc": 50, "target_soc": 80},
    "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
    "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 0, "unplug_s": 0.2})");
}

CarRig::CarRig() {
  module.attach(host);
}

void CarRig::load(const toolbox::Json& scenario) {
  module.services().load_car(car::parse_scenario(toolbox::dump_json(scenario), "car.json"), module);
}

double CarRig::now() const {
  return std::chrono::duration<double>(host.now().time_since_epoch() - std::chrono::hours(1))
      .count();
}

// One exchange on the module's SPI device: the size transfer, then the data transfer with the
// host's frame (or none); what the module clocked out is taken as its frame.
void CarRig::request(std::uint8_t mod_id, std::uint8_t sub_id, const Bytes& payload) {
  const Bytes frame = module_frame(mod_id, sub_id, ++_req_id, payload);
  const Bytes size_out{0xAA, 0xAA, static_cast<std::uint8_t>(frame.size() >> 8),
                       static_cast<std::uint8_t>(frame.size())};
  Bytes size_in(4);
  module.spi_transfer({1, 0}, SpiKind::xfer, size_out, size_in);
  const std::size_t length = std::max<std::size_t>(frame.size(), size_in[2] << 8 | size_in[3]);
  Bytes out{0x55, 0x55, 0x00, 0x00};
  out.insert(out.end(), frame.begin(), frame.end());
  out.resize(4 + length, 0x00);
  Bytes in(out.size());
  module.spi_transfer({1, 0}, SpiKind::xfer, out, in);
  collect(in);
  take();  // the answer, and what came with it
}

void CarRig::collect(const Bytes& in) {
  if (in.size() < 12 || in[4] != 0xC0) {
    return;  // no frame of the module
  }
  const std::size_t size = std::min<std::size_t>(in[8] << 8 | in[9], in.size() - 10);
  ModuleFrame got{now(), in[5], in[6], in[7],
                  Bytes(in.begin() + 10, in.begin() + 10 + static_cast<long>(size))};
  received.push_back(got);
  react(got);
}

void CarRig::take() {
  // The module raises tx_pending while it holds frames for the host.
  for (int guard = 0; guard < 1000 && host.lines[23]; ++guard) {
    const Bytes size_out{0xAA, 0xAA, 0x00, 0x00};
    Bytes size_in(4);
    module.spi_transfer({1, 0}, SpiKind::xfer, size_out, size_in);
    Bytes out(4 + static_cast<std::size_t>(size_in[2] << 8 | size_in[3]), 0x00);
    std::copy_n(hex("55550000").begin(), 4, out.begin());
    Bytes in(out.size());
    module.spi_transfer({1, 0}, SpiKind::xfer, out, in);
    collect(in);
  }
}

// The station's side: what it sends on each frame of the module.
void CarRig::react(const ModuleFrame& frame) {
  if (frame.req_id != 0xFF) {
    answers.push_back(frame);
    return;
  }
  const auto id = std::pair{frame.mod_id, frame.sub_id};
  if (id == std::pair<std::uint8_t, std::uint8_t>{0x29, 0x81}) {
    if (frame.payload.at(0) == 1 && !_matching) {  // a car on the cable: 5 %, SLAC, matching
      _matching = true;
      request(0x29, 0x44, hex("0032"));
      request(0x28, 0x42, hex("00"));
      host.after(std::chrono::milliseconds(1050), [this] { request(0x28, 0x44, {}); });
    } else if (frame.payload.at(0) == 0) {
      _matching = false;
      _feeding = false;
      _granted = false;
    }
    return;
  }
  if (id == std::pair<std::uint8_t, std::uint8_t>{0x28, 0x80}) {
    request(0x27, 0x62,
            join({hex("00"),
                  values({0, 0, station.max_voltage, station.max_current, station.max_power}),
                  hex("00 000000 01")}));
    if (station.listens) {
      request(0x27, 0x6A, {});
    }
    return;
  }
  if (frame.mod_id != 0x27) {
    return;
  }
  switch (frame.sub_id) {
    case 0x82:
      if (station.grants && !_granted) {
        _granted = true;
        request(0x27, 0x6B, hex("00"));
      }
      break;
    case 0x84:
      if (station.schedules) {
        // One tuple, id 3, of one entry: from 0 for 48 h at 20 kW; no energy, no tariffs.
        request(0x27, 0x6C, hex("00 01 0003 0001 00000000 0002a300 0014 03 00 00"));
      }
      _feeding = station.updates;
      _next_update = now();
      break;
    case 0x87:
      if (station.ends_cable_check) {
        request(0x27, 0x6D, hex("00"));
      }
      break;
    case 0x89:
      if (station.starts) {
        request(0x27, 0x6E, {});
      }
      break;
    case 0x8A:
      if (station.stops) {
        request(0x27, 0x6F, {});
      }
      break;
    case 0x8C:
      _feeding = false;
      break;
    default:
      break;
  }
}

std::pair<double, double> CarRig::targets() const {
  const std::vector<ModuleFrame> sent = notifications(0x85);
  if (sent.empty() || sent.back().payload.size() < 19 || sent.back().payload[6] != 1) {
    return {0, 0};
  }
  const Bytes& p = sent.back().payload;
  return {read_physical(p, 13).value(), read_physical(p, 16).value()};
}

void CarRig::send_update() {
  const auto [target_voltage, target_current] = targets();
  std::pair<double, double> present{
      target_voltage, std::min({target_current, station.max_current,
                                target_voltage > 0 ? station.max_power / target_voltage : 0.0})};
  if (station.deliver) {
    present = station.deliver(target_voltage, target_current);
  }
  request(0x27, 0x63,
          join({hex("01"), values({present.first, present.second}), hex("01"),
                values({station.max_voltage}), hex("01"), values({station.max_current}), hex("01"),
                values({station.max_power}), Bytes{static_cast<std::uint8_t>(station.status)}}));
}

void CarRig::play(double seconds) {
  const double end = now() + seconds;
  while (now() < end - 1e-9) {
    host.advance_s(std::min(STEP_S, end - now()));
    take();
    if (_feeding && station.updates && now() >= _next_update - 1e-9) {
      _next_update += UPDATE_PERIOD_S;
      send_update();
    }
  }
}

bool CarRig::play_until(const std::function<bool()>& done, double seconds) {
  const double end = now() + seconds;
  while (now() < end) {
    play(STEP_S);
    if (done()) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> CarRig::notified() const {
  std::vector<std::string> found;
  for (const ModuleFrame& frame : received) {
    if (frame.mod_id == 0x27 && frame.req_id == 0xFF) {
      found.push_back(fmt::format("{:02x}", frame.sub_id));
    }
  }
  return found;
}

std::vector<ModuleFrame> CarRig::notifications(std::uint8_t sub_id) const {
  std::vector<ModuleFrame> found;
  std::copy_if(received.begin(), received.end(), std::back_inserter(found),
               [&](const ModuleFrame& f) {
                 return f.mod_id == 0x27 && f.sub_id == sub_id && f.req_id == 0xFF;
               });
  return found;
}

std::vector<int> CarRig::pilot_states() const {
  std::vector<int> states;
  for (const ModuleFrame& frame : received) {
    if (frame.mod_id == 0x29 && frame.sub_id == 0x81) {
      states.push_back(frame.payload.at(0));
    }
  }
  return states;
}

std::vector<toolbox::Json> CarRig::summaries() {
  std::vector<toolbox::Json> found;
  std::istringstream lines(control({"car", "summary"}));
  for (std::string line; std::getline(lines, line);) {
    found.push_back(toolbox::parse_json(line));
  }
  return found;
}

}  // namespace dcf::sim::testing
