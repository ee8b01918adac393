#include "sim/mfrc522/card.hpp"

#include <algorithm>

#include "sim/mfrc522/crc_a.hpp"
#include "toolbox/errors.hpp"

namespace dcf::sim::mfrc522 {
namespace {

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
constexpr uint8_t kHlta = 0x50;
constexpr uint8_t kRead = 0x30;
constexpr uint8_t kWrite = 0xA0;
constexpr uint8_t kCascadeTag = 0x88;
constexpr uint8_t kSel[3] = {0x93, 0x95, 0x97};
constexpr uint8_t kSakCascade = 0x04;
constexpr uint8_t kSakClassic1k = 0x08;

Frame nibble(uint8_t value) {
  return Frame{{value}, 4};
}

}  // namespace

Card::Card(std::vector<uint8_t> uid) : _uid(std::move(uid)) {
  if (_uid.size() != 4 && _uid.size() != 7 && _uid.size() != 10) {
    throw dcf::ValueError("a card UID has 4, 7 or 10 bytes");
  }
  // Block 0: the UID (and for 4 bytes its BCC) as the manufacturer writes it.
  std::copy(_uid.begin(), _uid.end(), _memory[0].begin());
  if (_uid.size() == 4) {
    _memory[0][4] = static_cast<uint8_t>(_uid[0] ^ _uid[1] ^ _uid[2] ^ _uid[3]);
  }
  for (int trailer = 3; trailer < kBlocks; trailer += 4) {
    auto& b = _memory[static_cast<size_t>(trailer)];
    std::fill(b.begin(), b.end(), 0xFF);
    b[6] = 0xFF;
    b[7] = 0x07;
    b[8] = 0x80;
    b[9] = 0x69;
  }
}

std::array<uint8_t, 5> Card::level_bytes(int level) const {
  std::array<uint8_t, 5> out{};
  const size_t start = static_cast<size_t>(level - 1) * 3;
  if (level < levels()) {
    out[0] = kCascadeTag;
    std::copy_n(_uid.begin() + static_cast<long>(start), 3, out.begin() + 1);
  } else {
    std::copy_n(_uid.begin() + static_cast<long>(start), 4, out.begin());
  }
  out[4] = static_cast<uint8_t>(out[0] ^ out[1] ^ out[2] ^ out[3]);
  return out;
}

void Card::drop() {
  _state = _woken_from_halt ? State::HALT : State::IDLE;
  _auth_sector.reset();
  _write_block.reset();
}

void Card::power_off() {
  _state = State::IDLE;
  _woken_from_halt = false;
  _auth_sector.reset();
  _write_block.reset();
}

Frame Card::with_crc(std::vector<uint8_t> bytes) {
  const uint16_t crc = crc_a(bytes);
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return Frame{std::move(bytes), 0};
}

bool Card::crc_ok(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 3) {
    return false;
  }
  const uint16_t crc = crc_a(std::span(bytes).first(bytes.size() - 2));
  return bytes[bytes.size() - 2] == (crc & 0xFF) && bytes[bytes.size() - 1] == (crc >> 8);
}

std::optional<Frame> Card::receive(const Frame& frame) {
  const std::vector<uint8_t>& b = frame.bytes;
  if (b.empty()) {
    return std::nullopt;
  }
  const bool short_frame = frame.last_bits == 7 && b.size() == 1;
  if (short_frame && (b[0] == kReqa || b[0] == kWupa)) {
    const bool wakes = _state == State::IDLE || (b[0] == kWupa && _state == State::HALT);
    if (!wakes) {
      if (_state != State::HALT) {
        drop();
      }
      return std::nullopt;
    }
    _woken_from_halt = _state == State::HALT;
    _state = State::READY;
    _level = 1;
    const uint8_t size_bits = _uid.size() == 4 ? 0x00 : _uid.size() == 7 ? 0x40 : 0x80;
    return Frame{{static_cast<uint8_t>(size_bits | 0x04), 0x00}, 0};
  }
  if (_state == State::IDLE || _state == State::HALT) {
    return std::nullopt;
  }
  if (_state == State::READY) {
    if (frame.last_bits == 0 && b.size() == 2 && b[0] == kSel[_level - 1] && b[1] == 0x20) {
      const auto bytes = level_bytes(_level);
      return Frame{{bytes.begin(), bytes.end()}, 0};
    }
    if (frame.last_bits == 0 && b.size() == 9 && b[0] == kSel[_level - 1] && b[1] == 0x70 &&
        crc_ok(b)) {
      const auto bytes = level_bytes(_level);
      if (!std::equal(bytes.begin(), bytes.end(), b.begin() + 2)) {
        return std::nullopt;  // another card's UID: stay READY
      }
      if (_level < levels()) {
        ++_level;
        return with_crc({kSakCascade});
      }
      _state = State::ACTIVE;
      return with_crc({kSakClassic1k});
    }
    drop();
    return std::nullopt;
  }
  return active_command(frame);
}

std::optional<Frame> Card::active_command(const Frame& frame) {
  const std::vector<uint8_t>& b = frame.bytes;
  if (_write_block) {  // the data phase of a write
    const uint8_t block_index = *_write_block;
    _write_block.reset();
    if (b.size() != 18 || !crc_ok(b) || _nak_phase == 2) {
      _nak_phase = 0;
      drop();
      return nibble(kNak);
    }
    std::copy_n(b.begin(), 16, _memory[block_index].begin());
    return nibble(kAck);
  }
  if (frame.last_bits != 0 || !crc_ok(b)) {
    drop();
    return std::nullopt;
  }
  if (b.size() == 4 && b[0] == kHlta && b[1] == 0x00) {
    _state = State::HALT;
    _woken_from_halt = false;
    _auth_sector.reset();
    return std::nullopt;
  }
  const bool block_command = b.size() == 4 && (b[0] == kRead || b[0] == kWrite);
  if (!block_command) {
    drop();
    return std::nullopt;
  }
  const uint8_t block_index = b[1];
  if (block_index >= kBlocks || !_auth_sector || *_auth_sector != block_index / 4) {
    drop();
    return nibble(kNak);
  }
  if (b[0] == kRead) {
    const auto& data = _memory[block_index];
    return with_crc({data.begin(), data.end()});
  }
  if (_nak_phase == 1) {
    _nak_phase = 0;
    drop();
    return nibble(kNak);
  }
  _write_block = block_index;
  return nibble(kAck);
}

bool Card::authenticate(uint8_t auth_mode, uint8_t block, std::span<const uint8_t> key,
                        std::span<const uint8_t> uid4) {
  const bool fits = _state == State::ACTIVE && (auth_mode == 0x60 || auth_mode == 0x61) &&
                    block < kBlocks && key.size() == 6 && uid4.size() == 4 &&
                    std::equal(uid4.begin(), uid4.end(), _uid.begin());
  if (fits) {
    const auto& trailer = _memory[static_cast<size_t>(block / 4 * 4 + 3)];
    const auto* stored = auth_mode == 0x60 ? trailer.data() : trailer.data() + 10;
    if (std::equal(key.begin(), key.end(), stored)) {
      _auth_sector = block / 4;
      return true;
    }
  }
  drop();
  return false;
}

}  // namespace dcf::sim::mfrc522
