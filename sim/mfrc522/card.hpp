#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dcf::sim::mfrc522 {

// Bits on the air: whole bytes, the last one with `last_bits` valid bits (0: all eight).
struct Frame {
  std::vector<uint8_t> bytes;
  uint8_t last_bits = 0;

  bool operator==(const Frame&) const = default;
};

// An ISO/IEC 14443-3 type A card with a 4-, 7- or 10-byte UID and the memory of a MIFARE
// Classic 1K (16 sectors of 4 blocks of 16 bytes; every sector trailer with keys A and B
// FF FF FF FF FF FF and the transport access bits).
//
// States: IDLE -REQA/WUPA-> READY (cascade level 1, 2, 3) -SELECT of the complete UID-> ACTIVE
// -HLTA-> HALT, where only WUPA wakes it. Any frame not expected in READY or ACTIVE sends it back
// to IDLE (HALT when it was woken from there). Without field it loses its state.
class Card {
 public:
  static constexpr int kBlocks = 64;
  static constexpr uint8_t kAck = 0x0A;
  static constexpr uint8_t kNak = 0x04;  // not allowed / invalid block

  // dcf::ValueError unless the UID has 4, 7 or 10 bytes.
  explicit Card(std::vector<uint8_t> uid);

  const std::vector<uint8_t>& uid() const { return _uid; }
  // The card's answer to one frame; none when it stays silent.
  std::optional<Frame> receive(const Frame& frame);
  // The field went off: back to IDLE, authentication lost.
  void power_off();

  // MFAuthent of the reader: true, and the sector authenticated, when the card is ACTIVE, the
  // four UID bytes are its first four and the key is that sector's key A (0x60) or B (0x61).
  // A failure drops the card to IDLE.
  bool authenticate(uint8_t auth_mode, uint8_t block, std::span<const uint8_t> key,
                    std::span<const uint8_t> uid4);
  void end_authentication() { _auth_sector.reset(); }

  std::array<uint8_t, 16>& block(int index) { return _memory[static_cast<size_t>(index)]; }
  // Makes the next answer of a write's command phase (1) or data phase (2) a NAK.
  void nak_write_phase(int phase) { _nak_phase = phase; }

  bool halted() const { return _state == State::HALT; }
  bool active() const { return _state == State::ACTIVE; }

 private:
  enum class State { IDLE, READY, ACTIVE, HALT };

  // The five bytes a cascade level answers: cascade tag or UID bytes, then their BCC.
  std::array<uint8_t, 5> level_bytes(int level) const;
  int levels() const { return _uid.size() == 4 ? 1 : _uid.size() == 7 ? 2 : 3; }
  void drop();
  std::optional<Frame> active_command(const Frame& frame);
  static Frame with_crc(std::vector<uint8_t> bytes);
  static bool crc_ok(const std::vector<uint8_t>& bytes);

  std::vector<uint8_t> _uid;
  State _state = State::IDLE;
  bool _woken_from_halt = false;
  int _level = 1;
  std::optional<int> _auth_sector;
  std::optional<uint8_t> _write_block;  // a write's command phase was acknowledged
  int _nak_phase = 0;
  std::array<std::array<uint8_t, 16>, kBlocks> _memory{};
};

}  // namespace dcf::sim::mfrc522
