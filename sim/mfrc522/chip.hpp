#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/mfrc522/card.hpp"

namespace dcf::sim::mfrc522 {

// An answer that the next Transceive receives instead of what the cards in the field send, for
// tests of the reader's transceive core.
struct ScriptedReply {
  Frame frame;                  // into the FIFO; empty: nothing received
  uint8_t error = 0;            // ErrorReg bits
  bool timer_runs_out = false;  // TimerIRq instead of RxIRq
  // The request bits show from this read of ComIrqReg on (1: at once); 0: never.
  int visible_from_read = 1;
};

// An NXP MFRC522 reader chip on SPI, at register level, with the ISO/IEC 14443-A cards in its
// field. It decodes the address byte as the chip does (bit 7 read, bits 6..1 address) and keeps
// the registers the reader's driver touches: the 64-byte FIFO with its level and flush, CommandReg
// (Idle, CalcCRC with CRC_A, Transceive with StartSend and short frames, MFAuthent, SoftReset),
// the interrupt request bits with their Set1/Set2 rule, ErrorReg, Status2Reg, the timer that runs
// out when no card answers, RFCfgReg and VersionReg. The IRQ output follows ComIEnReg and
// DivIEnReg, inverted by IRqInv, and is reported on every change. Thread-safe.
class Chip {
 public:
  using IrqListener = std::function<void(bool high)>;
  static constexpr uint8_t kVersion = 0x92;

  Chip();

  // One SPI transfer: `miso` gets what the chip clocks out (same length as `mosi`).
  void transfer(std::span<const uint8_t> mosi, std::span<uint8_t> miso);
  // The IRQ pin: high when released (pull-up) or driven high.
  bool irq_high() const;
  // Called (outside the chip's lock) with the new level whenever the IRQ pin changes.
  void set_irq_listener(IrqListener listener);

  // --- knobs ---
  // Places a card in the field (replacing one with the same UID); the card object is returned
  // for tests that look at or change its memory.
  std::shared_ptr<Card> place_card(std::vector<uint8_t> uid);
  // False when no such card was in the field.
  bool remove_card(const std::vector<uint8_t>& uid);
  void remove_all_cards();
  std::vector<std::vector<uint8_t>> cards() const;
  // An unplugged reader: every byte read is 0 and nothing answers.
  void set_unplugged(bool unplugged);
  // From this receiver gain up (RxGain of RFCfgReg, 0-7) a Transceive that no card answers
  // receives noise: an interrupt with 3 bits that are no valid answer. None: no noise.
  void set_noise_from_gain(std::optional<int> gain);
  void script_reply(ScriptedReply reply);
  // Register value as the chip holds it (for tests).
  uint8_t reg(uint8_t address) const;
  // The number of SPI transfers so far.
  uint64_t transfers() const;

 private:
  void write_register(uint8_t address, uint8_t value);
  uint8_t read_register(uint8_t address);
  void soft_reset();
  void run_command(uint8_t command);
  void transceive();
  void authenticate();
  void calc_crc();
  void fifo_push(uint8_t byte);
  void update_alerts();
  bool field_on() const;
  void field_changed(bool was_on);
  uint8_t rx_gain() const;
  // Receives what the cards answer to `frame`; false when nobody answered.
  void receive_answers(const Frame& frame);
  void finish_reception(const Frame& frame, uint8_t error);
  void no_answer();
  bool irq_high_locked() const;

  mutable std::mutex _mutex;  // guards every member below
  std::array<uint8_t, 64> _regs{};
  std::deque<uint8_t> _fifo;
  std::vector<std::shared_ptr<Card>> _cards;
  std::shared_ptr<Card> _selected;  // the card that last answered alone, for MFAuthent
  bool _unplugged = false;
  std::optional<int> _noise_from_gain;
  std::deque<ScriptedReply> _scripted;
  // Request bits held back until the n-th read of ComIrqReg (0: never shown).
  uint8_t _pending_irq = 0;
  int _reads_until_irq = 0;
  uint64_t _transfers = 0;
  IrqListener _irq_listener;
  bool _last_irq_high = true;
};

}  // namespace dcf::sim::mfrc522
