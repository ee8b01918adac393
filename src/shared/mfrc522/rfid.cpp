#include "mfrc522/rfid.hpp"

#include <string>

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {
namespace {

// The address byte: bit 7 set for a read, the register in bits 6 to 1.
constexpr uint8_t write_address(uint8_t address) {
  return static_cast<uint8_t>((address << 1) & 0x7E);
}
constexpr uint8_t read_address(uint8_t address) {
  return static_cast<uint8_t>(write_address(address) | 0x80);
}

constexpr int kCardWritePolls = 2000;
constexpr int kCrcPolls = 255;

}  // namespace

RFID::RFID(std::optional<int> antenna_gain)
    : _logger(log::LogHandler::instance().get_logger("mfrc522.rfid")),
      _antenna_gain(antenna_gain.value_or(default_antenna_gain)) {}

void RFID::dev_write(uint8_t address, uint8_t value) {
  const std::array<uint8_t, 2> out{write_address(address), value};
  std::array<uint8_t, 2> in{};
  spi_transfer(out, in);
}

uint8_t RFID::dev_read(uint8_t address) {
  const std::array<uint8_t, 2> out{read_address(address), 0x00};
  std::array<uint8_t, 2> in{};
  spi_transfer(out, in);
  return in[1];
}

void RFID::set_bitmask(uint8_t address, uint8_t mask) {
  const uint8_t current = dev_read(address);
  dev_write(address, static_cast<uint8_t>(current | mask));
}

void RFID::clear_bitmask(uint8_t address, uint8_t mask) {
  const uint8_t current = dev_read(address);
  dev_write(address, static_cast<uint8_t>(current & ~mask));
}

void RFID::init() {
  reset();
  dev_write(reg::TModeReg, 0x8D);
  dev_write(reg::TPrescalerReg, 0x3E);
  dev_write(reg::TReloadRegL, 0x1E);
  dev_write(reg::TReloadRegH, 0x00);
  dev_write(reg::TxASKReg, 0x40);
  dev_write(reg::ModeReg, 0x3D);
  set_antenna_gain(_antenna_gain);
  set_antenna(true);
}

void RFID::reset() {
  dev_write(reg::CommandReg, mode_reset);
  _authed = false;
}

void RFID::set_antenna(bool state) {
  if (state) {
    set_bitmask(reg_tx_control, 0x03);
  } else {
    clear_bitmask(reg_tx_control, 0x03);
  }
}

void RFID::set_antenna_gain(int gain) {
  if (gain < 0 || gain > 7) {
    throw dcf::ValueError("Antenna gain has to be in the range 0...7");
  }
  _antenna_gain = gain;
  dev_write(reg::RFCfgReg, static_cast<uint8_t>(gain << 4));
}

CardWriteResult RFID::card_write(uint8_t command, std::span<const uint8_t> data) {
  if (data.size() > fifo_size) {
    throw dcf::ValueError("A frame of " + std::to_string(data.size()) +
                          " bytes does not fit the reader's 64-byte FIFO");
  }
  uint8_t irq_en = 0x00;
  uint8_t wait_irq = 0x00;
  if (command == mode_transrec) {
    irq_en = 0x77;
    wait_irq = 0x30;
  } else if (command == mode_auth) {
    irq_en = 0x12;
    wait_irq = 0x10;
  }
  dev_write(reg::ComIEnReg, static_cast<uint8_t>(irq_en | 0x80));
  clear_bitmask(reg::ComIrqReg, 0x80);
  set_bitmask(reg::FIFOLevelReg, 0x80);
  dev_write(reg::CommandReg, mode_idle);
  for (uint8_t byte : data) {
    dev_write(reg::FIFODataReg, byte);
  }
  dev_write(reg::CommandReg, command);
  if (command == mode_transrec) {
    set_bitmask(reg::BitFramingReg, 0x80);
  }
  int left = kCardWritePolls;
  uint8_t n = 0;
  do {
    n = dev_read(reg::ComIrqReg);
    --left;
  } while (left != 0 && (n & 0x01) == 0 && (n & wait_irq) == 0);
  clear_bitmask(reg::BitFramingReg, 0x80);

  CardWriteResult result;
  _last_unanswered = false;
  if (left == 0) {
    return result;
  }
  if ((dev_read(reg::ErrorReg) & 0x1B) != 0) {
    _logger.warning("Error E2");
    result.error = true;
    return result;
  }
  const bool timer_ran_out = (n & irq_en & 0x01) != 0;
  result.error = timer_ran_out;
  if (command == mode_transrec) {
    int level = dev_read(reg::FIFOLevelReg);
    const int last_bits = dev_read(reg::ControlReg) & 0x07;
    result.back_length = last_bits != 0 ? (level - 1) * 8 + last_bits : level * 8;
    _last_unanswered = timer_ran_out && result.back_length == 0;
    if (timer_ran_out) {
      if (_last_unanswered && _quiet_unanswered) {
        _logger.debug("Error E1");
      } else {
        _logger.warning("Error E1");
      }
    }
    if (level == 0) {
      level = 1;
    }
    if (level > length) {
      level = length;
    }
    result.back_data.reserve(static_cast<size_t>(level));
    for (int i = 0; i < level; ++i) {
      result.back_data.push_back(dev_read(reg::FIFODataReg));
    }
  }
  return result;
}

std::pair<bool, std::optional<int>> RFID::request(uint8_t req_mode) {
  dev_write(reg::BitFramingReg, 0x07);
  const uint8_t frame[] = {req_mode};
  const CardWriteResult r = card_write(mode_transrec, frame);
  if (r.error || r.back_length != 16) {
    return {true, std::nullopt};
  }
  return {false, r.back_length};
}

std::pair<bool, Bytes> RFID::anticollision(uint8_t sel) {
  dev_write(reg::BitFramingReg, 0x00);
  const uint8_t frame[] = {sel, 0x20};
  CardWriteResult r = card_write(mode_transrec, frame);
  bool error = r.error;
  if (!error) {
    if (r.back_data.size() == 5) {
      const uint8_t check = r.back_data[0] ^ r.back_data[1] ^ r.back_data[2] ^ r.back_data[3];
      error = check != r.back_data[4];
    } else {
      error = true;
    }
  }
  return {error, std::move(r.back_data)};
}

std::pair<bool, Bytes> RFID::anticoll() {
  return anticollision(act_anticl);
}

std::pair<bool, Bytes> RFID::anticoll2() {
  return anticollision(act_anticl2);
}

std::pair<bool, Bytes> RFID::anticoll3() {
  return anticollision(act_anticl3);
}

std::array<uint8_t, 2> RFID::calculate_crc(std::span<const uint8_t> data) {
  if (data.size() > fifo_size) {
    throw dcf::ValueError("A frame of " + std::to_string(data.size()) +
                          " bytes does not fit the reader's 64-byte FIFO");
  }
  clear_bitmask(reg::DivIrqReg, 0x04);
  set_bitmask(reg::FIFOLevelReg, 0x80);
  for (uint8_t byte : data) {
    dev_write(reg::FIFODataReg, byte);
  }
  dev_write(reg::CommandReg, mode_crc);
  int left = kCrcPolls;
  uint8_t n = 0;
  do {
    n = dev_read(reg::DivIrqReg);
    --left;
  } while (left != 0 && (n & 0x04) == 0);
  const uint8_t low = dev_read(reg::CRCResultRegL);
  const uint8_t high = dev_read(reg::CRCResultRegH);
  return {low, high};
}

bool RFID::select_tag(std::span<const uint8_t> uid, uint8_t sel) {
  if (uid.size() < 5) {
    throw dcf::IndexError(
        "select_tag needs five bytes (four identifier bytes and their BCC), got " +
        std::to_string(uid.size()));
  }
  std::array<uint8_t, 9> frame{sel, 0x70, uid[0], uid[1], uid[2], uid[3], uid[4]};
  const std::array<uint8_t, 2> crc = calculate_crc(std::span(frame).first(7));
  frame[7] = crc[0];
  frame[8] = crc[1];
  const CardWriteResult r = card_write(mode_transrec, frame);
  return r.error || r.back_length != 24;
}

void RFID::halt() {
  std::array<uint8_t, 4> frame{act_end, 0x00};
  const std::array<uint8_t, 2> crc = calculate_crc(std::span(frame).first(2));
  frame[2] = crc[0];
  frame[3] = crc[1];
  clear_bitmask(reg::Status2Reg, 0x80);
  (void)card_write(mode_transrec, frame);
  clear_bitmask(reg::Status2Reg, 0x08);
  _authed = false;
}

std::optional<Bytes> RFID::read_id() {
  if (request().first) {
    return std::nullopt;
  }
  auto [error, uid] = anticoll();
  if (error) {
    return std::nullopt;
  }
  if (uid[0] != 0x88) {
    return Bytes(uid.begin(), uid.begin() + 4);
  }
  if (select_tag(uid)) {
    return std::nullopt;
  }
  auto [error2, uid2] = anticoll2();
  if (error2) {
    return std::nullopt;
  }
  Bytes id(uid.begin() + 1, uid.begin() + 4);
  id.insert(id.end(), uid2.begin(), uid2.begin() + 4);
  return id;
}

std::optional<uint64_t> RFID::read_id_as_number() {
  std::optional<Bytes> id = read_id();
  if (!id) {
    return std::nullopt;
  }
  uint64_t number = 0;
  for (uint8_t byte : *id) {
    number = (number << 8) | byte;
  }
  return number;
}

}  // namespace dcf::mfrc522
