#pragma once

#include <chrono>
#include <cstddef>

#include "cloudiot/device_client/iothub_device_client.hpp"

namespace dcf::cloudiot {

// The pauses and limits of the cloud link. The defaults are the station's; tests shorten them.
struct LinkSettings {
  // Between two passes of each drain loop.
  std::chrono::milliseconds drain_pause = std::chrono::seconds(1);
  // Between two attempts to deliver a telemetry message or a twin patch.
  std::chrono::milliseconds retry_pause = std::chrono::seconds(5);
  // Between the end of one connect step and the start of the next.
  std::chrono::milliseconds connect_pause = std::chrono::seconds(60);
  // How long a device client waits for the hub.
  device_client::ClientDeadlines deadlines;
  // Direct-method requests that may wait for the worker while it runs another one.
  std::size_t method_queue_size = 8;
};

}  // namespace dcf::cloudiot
