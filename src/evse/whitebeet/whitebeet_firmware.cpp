// The commands of the module's firmware service.
#include <fmt/format.h>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

// A buffer size wider than this does not fit the unsigned 64-bit value it is read into.
constexpr std::size_t MAX_BUFFER_SIZE_BYTES = 8;

comm_module::Warning malformed(const Frame& answer) {
  return comm_module::Warning(
      fmt::format("Module returned malformed message with length {}", answer.payload_len()));
}

}  // namespace

std::uint64_t Whitebeet::fw_set_mode(int mode) {
  _logger.info(fmt::format("Setting firmware mode to {}", mode));
  if (mode < 0 || mode > 0xFF) {
    throw dcf::OverflowError(fmt::format("value {} does not fit one unsigned byte", mode));
  }
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(mode)};
  const Frame answer = _sendReceiveAck(fw_mod_id, fw_sub_set_mode, payload);
  const ByteView data = answer.payload();
  if (data.size() - 1 > MAX_BUFFER_SIZE_BYTES || data.size() != answer.payload_len()) {
    throw malformed(answer);
  }
  std::uint64_t buffer_size = 0;
  for (const std::uint8_t byte : data.subspan(1)) {
    buffer_size = buffer_size << 8 | byte;
  }
  _logger.info(fmt::format("Buffer size: {}", buffer_size));
  return buffer_size;
}

Whitebeet::FirmwareServiceStatus Whitebeet::fw_get_status() {
  _logger.info("Getting firmware status");
  const Frame answer = _sendReceiveAck(fw_mod_id, fw_sub_get_status, std::nullopt);
  const ByteView data = answer.payload();
  if (data.size() < 3 || answer.payload_len() < 3) {
    throw malformed(answer);
  }
  const FirmwareServiceStatus status{data[1], data[2]};
  _logger.info(fmt::format("Firmware status: {{'status': {}, 'progress': {}}}", status.status,
                           status.progress));
  return status;
}

void Whitebeet::fw_send_data(ByteView data) {
  _logger.info("Sending firmware data");
  _sendReceiveAck(fw_mod_id, fw_send_data_frame, data);
}

}  // namespace dcf::evse::whitebeet
