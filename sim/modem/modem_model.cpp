#include "sim/modem/modem_model.hpp"

#include <stdexcept>

#include "sim/modem/usb_tty_tree.hpp"
#include "toolbox/json.hpp"

namespace dcf::sim::modem {
namespace {

namespace fs = std::filesystem;

constexpr const char* PRODUCT = "LTE Module";
constexpr const char* AT_INTERFACE = "Mobile AT Interface";
constexpr int AT_INTERFACE_NUMBER = 2;

const char* power_name(int power) {
  static const char* const NAMES[] = {"off", "booting", "running", "stopping"};
  return NAMES[power];
}

double seconds_knob(const std::string& knob, const std::string& text) {
  const double value = parse_knob_number(knob, text);
  if (value < 0 || value > 3600) {
    throw std::invalid_argument(knob + " must be seconds from 0 to 3600");
  }
  return value;
}

}  // namespace

ModemModel::ModemModel(const ModelOptions& options) {
  for (const auto& [key, value] : options) {
    const int pin = static_cast<int>(parse_knob_integer(key, value));
    if (key == "dc_on") {
      _pins.dc_on = pin;
    } else if (key == "power_key") {
      _pins.power_key = pin;
    } else if (key == "reset") {
      _pins.reset = pin;
    } else if (key == "boot") {
      _pins.boot = pin;
    } else if (key == "status") {
      _pins.status = pin;
    } else {
      throw std::invalid_argument("model modem has no option " + key);
    }
  }
}

ModemModel::~ModemModel() {
  _modem.reset();
  unlist_port();
  list_interface(false);
}

std::vector<ClaimedLine> ModemModel::gpio_lines() const {
  return {{_pins.dc_on, false},
          {_pins.power_key, false},
          {_pins.reset, false},
          {_pins.boot, false},
          {_pins.status, true}};
}

void ModemModel::attach(ModelHost& host) {
  DeviceModel::attach(host);
  _folder = host.folder();
  _modem = std::make_unique<AtModem>(
      [&host](std::string_view event, std::string_view text) {
        host.trace("modem", std::string(event) + " " + std::string(text));
      },
      // A restart is handed to the simulator's timer, which calls the model one call at a time.
      [this, &host] { host.after(std::chrono::nanoseconds(0), [this] { restart(); }); });
  list_port(_modem->port());
  list_interface(true);
}

void ModemModel::list_interface(bool listed) {
  if (_folder.empty()) {
    return;
  }
  std::error_code ignored;
  if (!_listed_interface.empty()) {
    fs::remove_all(_folder / "sys" / "class" / "net" / _listed_interface, ignored);
    _listed_interface.clear();
  }
  if (listed && _interface) {
    fs::create_directories(_folder / "sys" / "class" / "net" / *_interface);
    _listed_interface = *_interface;
  }
}

void ModemModel::list_port(const std::string& target) {
  if (_folder.empty() || target.empty()) {
    return;
  }
  fs::create_directories(_folder / "dev");
  const fs::path link = _folder / "dev" / _port_name;
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink(target, link);
  add_usb_serial_port(_folder / "sys", {_port_name, PRODUCT, AT_INTERFACE, AT_INTERFACE_NUMBER});
  _listed_name = _port_name;
}

void ModemModel::unlist_port() {
  if (_folder.empty() || _listed_name.empty()) {
    return;
  }
  std::error_code ignored;
  fs::remove(_folder / "dev" / _listed_name, ignored);
  remove_usb_serial_port(_folder / "sys", _listed_name);
  _listed_name.clear();
}

void ModemModel::set_power(Power power) {
  ++_generation;
  if (power == _power) {
    return;
  }
  _power = power;
  const bool running = power == Power::running;
  if (running) {
    list_port(_modem->set_port(true));
  } else if (!_modem->port().empty()) {
    unlist_port();
    _modem->set_port(false);
  }
  list_interface(running);
  _host->set_line(_pins.status, running);
  if (running) {
    start_registration_plan();
  }
  // Last, once the world shows it.
  _host->trace("modem", std::string("power ") + power_name(static_cast<int>(power)));
}

void ModemModel::start_registration_plan() {
  const std::uint64_t generation = _generation;
  for (const toolbox::Json& step : _registration_plan) {
    auto apply = [this, step] {
      _modem->with_state([&](ModemState& state) {
        for (const char* domain : {"creg", "cereg", "cgreg"}) {
          if (step.contains(domain)) {
            state.set(domain, step[domain]);
          }
        }
      });
    };
    const double after = step.value("after_s", 0.0);
    if (after <= 0) {
      apply();
      continue;
    }
    _host->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(after)),
        [this, generation, apply] {
          if (generation == _generation) {
            apply();
          }
        });
  }
}

void ModemModel::transition(Power through, double delay_s, Power to) {
  set_power(through);
  if (delay_s <= 0) {
    set_power(to);
    return;
  }
  const std::uint64_t generation = _generation;
  _host->after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay_s)),
      [this, generation, to] {
        if (generation == _generation) {
          set_power(to);
        }
      });
}

void ModemModel::restart() {
  if (_power == Power::running) {
    transition(Power::booting, _boot_s, Power::running);
  }
}

void ModemModel::line_driven(int line, bool level) {
  if (line == _pins.dc_on) {
    if (level != _supply) {
      _supply = level;
      if (!level) {
        set_power(Power::off);
      }
    }
    return;
  }
  if (line != _pins.power_key) {
    return;  // reset and boot: only the trace keeps them
  }
  const auto now = std::chrono::steady_clock::now();
  if (level) {
    _pressed = true;
    _pressed_at = now;
    return;
  }
  if (!_pressed) {
    return;
  }
  _pressed = false;
  const double held = std::chrono::duration<double>(now - _pressed_at).count();
  if (!_supply || held < _min_press_s) {
    return;
  }
  if (_power == Power::off) {
    transition(Power::booting, _boot_s, Power::running);
  } else if (_power == Power::running && held >= _off_press_s) {
    transition(Power::stopping, _shutdown_s, Power::off);
  }
}

std::string ModemModel::set_knob(const std::string& knob, const std::string& value) {
  if (knob == "boot_s") {
    _boot_s = seconds_knob(knob, value);
  } else if (knob == "shutdown_s") {
    _shutdown_s = seconds_knob(knob, value);
  } else if (knob == "min_press_s") {
    _min_press_s = seconds_knob(knob, value);
  } else if (knob == "off_press_s") {
    _off_press_s = seconds_knob(knob, value);
  } else if (knob == "interface") {
    const toolbox::Json name = toolbox::parse_json(value);
    if (!name.is_null() && (!name.is_string() || name.get<std::string>().empty() ||
                            name.get<std::string>().find('/') != std::string::npos)) {
      throw std::invalid_argument("interface must be a file name or null");
    }
    _interface = name.is_null() ? std::nullopt : std::optional(name.get<std::string>());
    list_interface(_power == Power::running);
  } else if (knob == "registration") {
    const toolbox::Json plan = toolbox::parse_json(value);
    if (!plan.is_array()) {
      throw std::invalid_argument("registration must be a list of steps");
    }
    for (const toolbox::Json& step : plan) {
      if (!step.is_object()) {
        throw std::invalid_argument("a registration step is an object");
      }
      for (const auto& [key, item] : step.items()) {
        if (key == "after_s") {
          if (!item.is_number() || item.get<double>() < 0 || item.get<double>() > 3600) {
            throw std::invalid_argument("after_s must be seconds from 0 to 3600");
          }
        } else if (key == "creg" || key == "cereg" || key == "cgreg") {
          ModemState().set(key, item);  // checks the value
        } else {
          throw std::invalid_argument("unknown member of a registration step: " + key);
        }
      }
    }
    _registration_plan = plan;
  } else if (knob == "restart") {
    // The module restarts by itself, as after a firmware fault: the port and the status go at
    // once and come back after boot_s, the port under the name given (null: the same name).
    const toolbox::Json name = toolbox::parse_json(value);
    if (!name.is_null() && (!name.is_string() || name.get<std::string>().empty() ||
                            name.get<std::string>().find('/') != std::string::npos)) {
      throw std::invalid_argument("restart takes a port name or null");
    }
    if (_power != Power::running) {
      throw std::invalid_argument("the module is not running");
    }
    if (name.is_string()) {
      _port_name = name.get<std::string>();
    }
    restart();
  } else if (knob == "port_name") {
    const toolbox::Json name = toolbox::parse_json(value);
    if (!name.is_string() || name.get<std::string>().empty() ||
        name.get<std::string>().find('/') != std::string::npos) {
      throw std::invalid_argument("port_name must be a file name");
    }
    _port_name = name.get<std::string>();
  } else {
    return _modem->command({"set", knob, value});
  }
  return "OK";
}

std::string ModemModel::command(const std::vector<std::string>& args) {
  if (_modem == nullptr) {
    throw std::invalid_argument("model modem is not attached");
  }
  if (args.size() == 1 && args[0] == "port") {
    return _listed_name.empty() ? std::string() : (_folder / "dev" / _listed_name).string();
  }
  if (args.size() == 1 && args[0] == "power") {
    return power_name(static_cast<int>(_power));
  }
  if (args.size() == 3 && args[0] == "set") {
    return set_knob(args[1], args[2]);
  }
  return _modem->command(args);
}

}  // namespace dcf::sim::modem
