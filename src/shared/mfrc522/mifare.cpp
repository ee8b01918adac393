// MIFARE Classic authentication and block access of the reader.
#include <string>

#include "mfrc522/rfid.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {

bool RFID::card_auth(uint8_t auth_mode, uint8_t block_address, std::span<const uint8_t> key,
                     std::span<const uint8_t> uid) {
  if (uid.size() < 4) {
    throw dcf::IndexError("card_auth needs four UID bytes, got " + std::to_string(uid.size()));
  }
  Bytes frame;
  frame.reserve(2 + key.size() + 4);
  frame.push_back(auth_mode);
  frame.push_back(block_address);
  frame.insert(frame.end(), key.begin(), key.end());
  frame.insert(frame.end(), uid.begin(), uid.begin() + 4);
  bool error = card_write(mode_auth, frame).error;
  if ((dev_read(reg::Status2Reg) & 0x08) == 0) {
    error = true;
  }
  if (!error) {
    _authed = true;
  }
  return error;
}

void RFID::stop_crypto() {
  clear_bitmask(reg::Status2Reg, 0x08);
  _authed = false;
}

std::pair<bool, Bytes> RFID::read(uint8_t block_address) {
  std::array<uint8_t, 4> frame{act_read, block_address};
  const std::array<uint8_t, 2> crc = calculate_crc(std::span(frame).first(2));
  frame[2] = crc[0];
  frame[3] = crc[1];
  CardWriteResult r = card_write(mode_transrec, frame);
  const bool error = r.error || r.back_data.size() != 16;
  return {error, std::move(r.back_data)};
}

bool RFID::is_ack(const CardWriteResult& result) {
  return result.back_length == 4 && (result.back_data[0] & 0x0F) == 0x0A;
}

bool RFID::write(uint8_t block_address, std::span<const uint8_t> data) {
  if (data.size() < 16) {
    throw dcf::IndexError("write needs 16 data bytes, got " + std::to_string(data.size()));
  }
  std::array<uint8_t, 4> command{act_write, block_address};
  std::array<uint8_t, 2> crc = calculate_crc(std::span(command).first(2));
  command[2] = crc[0];
  command[3] = crc[1];
  CardWriteResult r = card_write(mode_transrec, command);
  if (r.error || !is_ack(r)) {
    return true;
  }
  std::array<uint8_t, 18> block{};
  std::copy_n(data.begin(), 16, block.begin());
  crc = calculate_crc(std::span(block).first(16));
  block[16] = crc[0];
  block[17] = crc[1];
  r = card_write(mode_transrec, block);
  return r.error || !is_ack(r);
}

}  // namespace dcf::mfrc522
