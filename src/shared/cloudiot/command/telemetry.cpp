// The delivery of every telemetry message.
#include <exception>

#include "cloudiot/cancellation.hpp"
#include "cloudiot/command/command_base.hpp"
#include "cloudiot/handler.hpp"
#include "config/handler.hpp"
#include "log/mask.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::cloudiot::command {

boost::asio::awaitable<bool> TelemetryCommand::_send(int conn_id) {
  _logger.info("Sending telemetry: " + log::mask_secrets(toolbox::py_repr(_data)));
  const toolbox::Json environment =
      config::ConfigHandler::instance().get_static_config("IOT", "environment");
  CloudIoTHandler& handler = _get_cloud_iot_handler();
  device_client::IoTHubDeviceClient& client = handler.get_device_client(conn_id);
  device_client::Message message(toolbox::dump_json(_data));
  message.message_id = toolbox::new_uuid4();
  message.custom_properties = {{"environment", environment.is_string()
                                                   ? environment.get<std::string>()
                                                   : toolbox::py_str(environment)}};
  while (true) {
    bool delivered = false;
    try {
      auto sending = client.send_message(message);
      co_await std::move(sending);
      delivered = true;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) {
        throw;
      }
      _logger.exception(std::string("Error sending telemetry message: ") + e.what());
    }
    if (delivered) {
      break;
    }
    const auto retry_pause = CloudIoTHandler::settings().retry_pause;
    co_await pause(retry_pause);
  }
  _logger.info("Telemetry message sent successfully");
  co_return true;
}

}  // namespace dcf::cloudiot::command
