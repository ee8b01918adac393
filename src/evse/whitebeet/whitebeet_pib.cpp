// The commands of the module's parameter block (PIB).
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

// The most data bytes one write request carries.
constexpr std::size_t MAX_PIB_PAYLOAD = 596;

void put_u16(std::uint8_t* at, std::string_view name, long long value) {
  if (value < 0 || value > 0xFFFF) {
    throw dcf::OverflowError(fmt::format("{} {} does not fit 0 to 65535", name, value));
  }
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

void Whitebeet::write_pib(int offset, ByteView data) {
  const std::size_t total_length = data.size();
  _logger.info(fmt::format("write_pib offset: {:#x}, bytes: {}", offset, total_length));
  std::array<std::uint8_t, 4 + MAX_PIB_PAYLOAD> request{};
  for (std::size_t i = 0; i < total_length; i += MAX_PIB_PAYLOAD) {
    const ByteView chunk = data.subspan(i, std::min(MAX_PIB_PAYLOAD, total_length - i));
    put_u16(&request[0], "PIB address", static_cast<long long>(offset) + static_cast<long long>(i));
    put_u16(&request[2], "PIB length", static_cast<long long>(chunk.size()));
    std::copy(chunk.begin(), chunk.end(), request.begin() + 4);
    _sendReceiveAck(plc_mod_id, cfg_sub_change_pib, ByteView(request).first(4 + chunk.size()),
                    {.noisy_timeout = true});
  }
}

Bytes Whitebeet::read_pib(int offset, int length) {
  _logger.info(fmt::format("Reading PIB offset: {:#x}, length: {}", offset, length));
  std::uint8_t request[4];
  put_u16(&request[0], "PIB address", offset);
  put_u16(&request[2], "PIB length", length);
  const Frame answer = _sendReceiveAck(plc_mod_id, cfg_sub_read_pib, request);
  const ByteView read = answer.payload().subspan(1);
  return Bytes(read.begin(), read.end());
}

}  // namespace dcf::evse::whitebeet
