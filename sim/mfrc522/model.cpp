#include "sim/mfrc522/model.hpp"

#include <stdexcept>

#include "sim/mfrc522/knobs.hpp"
#include "toolbox/errors.hpp"

namespace dcf::sim::mfrc522 {

Mfrc522Model::Mfrc522Model(const ModelOptions& options) {
  if (auto it = options.find("spi"); it != options.end()) {
    const std::string& text = it->second;
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
      throw std::invalid_argument("mfrc522: spi is bus.cs, got '" + text + "'");
    }
    _spi.bus = static_cast<int>(parse_knob_integer("spi", text.substr(0, dot)));
    _spi.device = static_cast<int>(parse_knob_integer("spi", text.substr(dot + 1)));
  }
  if (auto it = options.find("irq"); it != options.end()) {
    _irq_line = static_cast<int>(parse_knob_integer("irq", it->second));
  }
  for (const auto& [key, value] : options) {
    if (key != "spi" && key != "irq") {
      throw std::invalid_argument("mfrc522: unknown option '" + key + "'");
    }
  }
}

void Mfrc522Model::attach(ModelHost& host) {
  DeviceModel::attach(host);
  // The chip reports its IRQ output from inside a transfer, which is a call into this model.
  _chip.set_irq_listener([this](bool high) { _host->set_line(_irq_line, high); });
}

void Mfrc522Model::spi_transfer(SpiAddress, SpiKind, std::span<const std::uint8_t> out,
                                std::span<std::uint8_t> in) {
  _chip.transfer(out, in);
}

std::string Mfrc522Model::command(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += arg + " ";
  }
  try {
    return run_knob(_chip, text);
  } catch (const dcf::ValueError& e) {
    throw std::invalid_argument(std::string("mfrc522: ") + e.what());
  }
}

}  // namespace dcf::sim::mfrc522
