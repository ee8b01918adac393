#pragma once

#include <string_view>

#include "bluetooth/commandble.hpp"

namespace dcf::bluetooth {

// What the UART characteristics hand the app's texts to: a request, answered by a reply, or a
// setting, answered by nothing. Both find the connector by its device id; their failures reach
// the caller. Called on the Bluetooth thread, one command at a time.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;

  virtual BleReply handle_command_request(std::string_view request, std::string_view device_id,
                                          std::string_view data) = 0;
  virtual void handle_command_set(std::string_view pty, std::string_view device_id,
                                  std::string_view data) = 0;
};

}  // namespace dcf::bluetooth
