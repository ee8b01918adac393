#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bluetooth/command_dispatcher.hpp"
#include "bluetooth/commandble.hpp"
#include "config/external_pty/external_pty.hpp"
#include "config/handler.hpp"
#include "log/logger.hpp"

namespace dcf::morlan::bluetooth {

// A table of command handlers by name, in the order they were made.
using CommandTable =
    std::vector<std::pair<std::string, std::unique_ptr<dcf::bluetooth::CommandBLE>>>;

// Turns the app's requests and settings, each addressed to a connector by its device id, into
// calls of their handlers; a setting that names no set command is written as one of the
// properties the app sets. Called from the Bluetooth thread's loop, one command at a time.
class BLEMethodHandler : public dcf::bluetooth::CommandDispatcher {
 public:
  // Makes every handler object (each logs "Handler created").
  BLEMethodHandler();

  // The reply of the request's handler, or "{}" for a request name no handler has.
  // dcf::RuntimeError "Could not find device(<id>) connector" when no connector has the device
  // id; a handler's failure passes on.
  dcf::bluetooth::BleReply handle_command_request(std::string_view request,
                                                  std::string_view device_id,
                                                  std::string_view data) override;
  // Runs the set handler of `pty`, or writes `data` as the connector's property `pty`. The device
  // error as above; a set handler's failure passes on, a failed or refused write does not.
  void handle_command_set(std::string_view pty, std::string_view device_id,
                          std::string_view data) override;

  // The first connector whose stored device id is exactly `device_id`; none when no connector
  // has it.
  std::optional<int> _get_conn_id_by_device_id(std::string_view device_id);

  const CommandTable& ble_request_commands() const { return _ble_request_commands; }
  const CommandTable& ble_set_commands() const { return _ble_set_commands; }

 private:
  int connector_of(std::string_view device_id);

  dcf::log::Logger& _log;
  dcf::config::ConfigHandler& _ch;
  dcf::config::ExternalPropertyInterface& _epi;
  CommandTable _ble_request_commands;
  CommandTable _ble_set_commands;
};

}  // namespace dcf::morlan::bluetooth
