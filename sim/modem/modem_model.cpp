#include "sim/modem/modem_model.hpp"

#include <filesystem>
#include <stdexcept>

namespace dcf::sim::modem {
namespace {

// The name under which the port is listed, as the module's AT interface shows on the board.
constexpr const char* PORT_NAME = "ttyUSB2";

}  // namespace

ModemModel::ModemModel(const ModelOptions& options) {
  if (!options.empty()) {
    throw std::invalid_argument("model modem has no options");
  }
}

ModemModel::~ModemModel() {
  _modem.reset();
  if (!_listed_port.empty()) {
    std::error_code ignored;
    std::filesystem::remove(_listed_port, ignored);
  }
}

void ModemModel::attach(ModelHost& host) {
  DeviceModel::attach(host);
  _folder = host.folder();
  _modem = std::make_unique<AtModem>([&host](std::string_view event, std::string_view text) {
    host.trace("modem", std::string(event) + " " + std::string(text));
  });
  list_port(_modem->port());
}

void ModemModel::list_port(const std::string& target) {
  if (_folder.empty()) {
    _listed_port = target;
    return;
  }
  const std::filesystem::path dev = std::filesystem::path(_folder) / "dev";
  std::filesystem::create_directories(dev);
  const std::filesystem::path link = dev / PORT_NAME;
  std::error_code ignored;
  std::filesystem::remove(link, ignored);
  std::filesystem::create_symlink(target, link);
  _listed_port = link.string();
}

std::string ModemModel::command(const std::vector<std::string>& args) {
  if (_modem == nullptr) {
    throw std::invalid_argument("model modem is not attached");
  }
  if (args.size() == 1 && args[0] == "port") {
    return _listed_port;
  }
  return _modem->command(args);
}

}  // namespace dcf::sim::modem
