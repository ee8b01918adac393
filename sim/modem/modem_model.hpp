#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/model.hpp"
#include "sim/modem/at_modem.hpp"

namespace dcf::sim::modem {

// The modem as a model of the device simulator: its AT port (AtModem) with its lines in the
// simulator's trace ("<stamp> modem in AT\r"), the port listed in the simulator's folder as
// dev/ttyUSB2 (a link to the pseudo-terminal), and its control commands as
// "model modem <args...>".
class ModemModel final : public DeviceModel {
 public:
  explicit ModemModel(const ModelOptions& options);
  ~ModemModel() override;

  std::string_view name() const override { return "modem"; }
  void attach(ModelHost& host) override;
  std::string command(const std::vector<std::string>& args) override;

  // The port as the program finds it in the simulator's folder.
  std::string listed_port() const { return _listed_port; }

 private:
  void list_port(const std::string& target);

  std::string _folder;
  std::string _listed_port;
  std::unique_ptr<AtModem> _modem;
};

}  // namespace dcf::sim::modem
