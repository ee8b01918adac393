#include "tests/network_mobile/modem_sim.hpp"

#include <chrono>
#include <thread>

#include "network/mobile/at_command.hpp"

namespace dcf::network::mobile::testing {

ModemSim::ModemSim(std::vector<std::string> models) : _simulator(std::move(models)) {
  LayerStop::clear();
  _ready.set();
  ATBaseCommand::set_device_initialized_event(&_ready);
  ATBaseCommand::set_device(port());
}

ModemSim::~ModemSim() {
  ATBaseCommand::set_device_initialized_event(nullptr);
  LayerStop::clear();
}

std::string ModemSim::modem(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"model", "modem"};
  full.insert(full.end(), args.begin(), args.end());
  return _simulator.control(full);
}

void ModemSim::answer(const std::string& line, const Json& form) const {
  modem({"answer", line, toolbox::dump_json(form)});
}

void ModemSim::set(const std::string& knob, const Json& value) const {
  modem({"set", knob, toolbox::dump_json(value)});
}

std::string ModemSim::port() const {
  return modem({"port"});
}

std::vector<std::string> ModemSim::trace() const {
  std::vector<std::string> lines;
  for (const std::string& line : _simulator.trace_lines()) {
    const std::size_t tag = line.find(" modem ");
    if (tag != std::string::npos) {
      lines.push_back(line.substr(tag + 7));
    }
  }
  return lines;
}

std::vector<std::string> ModemSim::received() const {
  std::vector<std::string> lines;
  for (const std::string& line : trace()) {
    if (line.starts_with("in ")) {
      std::string text = line.substr(3);
      if (text.ends_with("\\r")) {
        text.resize(text.size() - 2);
      }
      lines.push_back(text == "\\n" ? "\n" : text);
    }
  }
  return lines;
}

std::vector<std::string> ModemSim::wait_received(std::size_t count) const {
  std::vector<std::string> lines = received();
  for (int i = 0; i < 1000 && lines.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = received();
  }
  return lines;
}

void ModemSim::settle_resets(std::size_t sent) const {
  auto settled = [&] {
    std::size_t done = 0;
    bool pending = false;
    for (const std::string& line : trace()) {
      if (line == "in AT+CRESET\\r") {
        pending = true;
      } else if (line == "power running" && pending) {
        pending = false;
        ++done;
      }
    }
    return done >= sent;
  };
  for (int i = 0; i < 500 && !settled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string cause_text(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  } catch (...) {
    return "unknown";
  }
  return {};
}

}  // namespace dcf::network::mobile::testing
