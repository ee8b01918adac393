#include "sim/mfrc522/chip.hpp"

#include <algorithm>

#include "sim/mfrc522/crc_a.hpp"

namespace dcf::sim::mfrc522 {
namespace {

// Register addresses.
constexpr uint8_t kCommand = 0x01;
constexpr uint8_t kComIEn = 0x02;
constexpr uint8_t kDivIEn = 0x03;
constexpr uint8_t kComIrq = 0x04;
constexpr uint8_t kDivIrq = 0x05;
constexpr uint8_t kError = 0x06;
constexpr uint8_t kStatus1 = 0x07;
constexpr uint8_t kStatus2 = 0x08;
constexpr uint8_t kFifoData = 0x09;
constexpr uint8_t kFifoLevel = 0x0A;
constexpr uint8_t kWaterLevel = 0x0B;
constexpr uint8_t kControl = 0x0C;
constexpr uint8_t kBitFraming = 0x0D;
constexpr uint8_t kMode = 0x11;
constexpr uint8_t kTxControl = 0x14;
constexpr uint8_t kCrcResultHigh = 0x21;
constexpr uint8_t kCrcResultLow = 0x22;
constexpr uint8_t kRfCfg = 0x26;
constexpr uint8_t kTMode = 0x2A;
constexpr uint8_t kTReloadHigh = 0x2C;
constexpr uint8_t kTReloadLow = 0x2D;
constexpr uint8_t kVersionReg = 0x37;

// Commands.
constexpr uint8_t kIdle = 0x00;
constexpr uint8_t kCalcCrc = 0x03;
constexpr uint8_t kTransceive = 0x0C;
constexpr uint8_t kMfAuthent = 0x0E;
constexpr uint8_t kSoftReset = 0x0F;

// ComIrqReg bits.
constexpr uint8_t kTxIrq = 0x40;
constexpr uint8_t kRxIrq = 0x20;
constexpr uint8_t kIdleIrq = 0x10;
constexpr uint8_t kHiAlertIrq = 0x08;
constexpr uint8_t kLoAlertIrq = 0x04;
constexpr uint8_t kErrIrq = 0x02;
constexpr uint8_t kTimerIrq = 0x01;
constexpr uint8_t kCrcIrq = 0x04;  // DivIrqReg

constexpr uint8_t kCollErr = 0x08;
constexpr uint8_t kBufferOvfl = 0x10;
constexpr uint8_t kCrypto1On = 0x08;
constexpr size_t kFifoSize = 64;

// Values after power-on and SoftReset, as the data sheet gives them (0 where not listed).
std::array<uint8_t, 64> reset_values() {
  std::array<uint8_t, 64> r{};
  r[kCommand] = 0x20;
  r[kComIEn] = 0x80;
  r[kComIrq] = 0x14;
  r[kStatus1] = 0x21;
  r[kWaterLevel] = 0x08;
  r[kControl] = 0x10;
  r[0x0E] = 0xA0;  // CollReg
  r[kMode] = 0x3F;
  r[kTxControl] = 0x80;
  r[0x16] = 0x10;  // TxSelReg
  r[0x17] = 0x84;  // RxSelReg
  r[0x18] = 0x84;  // RxThresholdReg
  r[0x19] = 0x4D;  // DemodReg
  r[0x1C] = 0x62;  // MfTxReg
  r[0x1F] = 0xEB;  // SerialSpeedReg
  r[kCrcResultHigh] = 0xFF;
  r[kCrcResultLow] = 0xFF;
  r[0x24] = 0x26;  // ModWidthReg
  r[kRfCfg] = 0x48;
  r[0x27] = 0x88;  // GsNReg
  r[0x28] = 0x20;  // CWGsPReg
  r[0x29] = 0x20;  // ModGsPReg
  r[kVersionReg] = Chip::kVersion;
  return r;
}

}  // namespace

Chip::Chip() : _regs(reset_values()) {}

void Chip::transfer(std::span<const uint8_t> mosi, std::span<uint8_t> miso) {
  bool notify = false;
  bool level = true;
  IrqListener listener;
  {
    std::lock_guard guard(_mutex);
    ++_transfers;
    std::fill(miso.begin(), miso.end(), 0);
    if (_unplugged || mosi.empty()) {
      return;
    }
    const bool read = (mosi[0] & 0x80) != 0;
    if (read) {
      // Each byte but the last addresses the register clocked out with the byte after it.
      for (size_t i = 1; i < mosi.size() && i < miso.size(); ++i) {
        miso[i] = read_register(static_cast<uint8_t>((mosi[i - 1] >> 1) & 0x3F));
      }
    } else {
      const auto address = static_cast<uint8_t>((mosi[0] >> 1) & 0x3F);
      for (size_t i = 1; i < mosi.size(); ++i) {
        write_register(address, mosi[i]);
      }
    }
    level = irq_high_locked();
    if (level != _last_irq_high) {
      _last_irq_high = level;
      notify = static_cast<bool>(_irq_listener);
      listener = _irq_listener;
    }
  }
  if (notify) {
    listener(level);
  }
}

bool Chip::irq_high_locked() const {
  const bool active = (_regs[kComIEn] & _regs[kComIrq] & 0x7F) != 0 ||
                      (_regs[kDivIEn] & _regs[kDivIrq] & 0x14) != 0;
  const bool inverted = (_regs[kComIEn] & 0x80) != 0;
  // Open drain with the reader's pull-up: a released output reads high.
  return active != inverted;
}

bool Chip::irq_high() const {
  std::lock_guard guard(_mutex);
  return irq_high_locked();
}

void Chip::set_irq_listener(IrqListener listener) {
  std::lock_guard guard(_mutex);
  _irq_listener = std::move(listener);
}

uint8_t Chip::read_register(uint8_t address) {
  switch (address) {
    case kComIrq:
      if (_pending_irq != 0 && _reads_until_irq > 0 && --_reads_until_irq == 0) {
        _regs[kComIrq] |= _pending_irq;
        _pending_irq = 0;
      }
      return _regs[kComIrq];
    case kFifoData: {
      if (_fifo.empty()) {
        return 0;
      }
      const uint8_t byte = _fifo.front();
      _fifo.pop_front();
      update_alerts();
      return byte;
    }
    case kFifoLevel:
      return static_cast<uint8_t>(_fifo.size());
    default:
      return _regs[address];
  }
}

void Chip::write_register(uint8_t address, uint8_t value) {
  switch (address) {
    case kCommand:
      _regs[kCommand] = static_cast<uint8_t>(value & 0x3F);
      run_command(value & 0x0F);
      return;
    case kComIrq:
      // Set1: 1 sets the marked bits, 0 clears them.
      if ((value & 0x80) != 0) {
        _regs[kComIrq] |= static_cast<uint8_t>(value & 0x7F);
      } else {
        _regs[kComIrq] &= static_cast<uint8_t>(~value & 0x7F);
      }
      return;
    case kDivIrq:
      if ((value & 0x80) != 0) {
        _regs[kDivIrq] |= static_cast<uint8_t>(value & 0x14);
      } else {
        _regs[kDivIrq] &= static_cast<uint8_t>(~value & 0x14);
      }
      return;
    case kFifoLevel:
      if ((value & 0x80) != 0) {  // FlushBuffer
        _fifo.clear();
        _regs[kError] &= static_cast<uint8_t>(~kBufferOvfl);
        update_alerts();
      }
      return;
    case kError:
    case kStatus1:
    case kVersionReg:
    case kCrcResultHigh:
    case kCrcResultLow:
      return;
    case kStatus2:
      // MFCrypto1On is set only by MFAuthent; software can clear it.
      _regs[kStatus2] =
          static_cast<uint8_t>((value & 0xC0) | (_regs[kStatus2] & value & kCrypto1On));
      return;
    case kFifoData:
      fifo_push(value);
      return;
    case kControl:
      return;  // RxLastBits are read-only; the timer start and stop bits are not modelled
    case kBitFraming:
      _regs[kBitFraming] = value;
      if ((value & 0x80) != 0 && (_regs[kCommand] & 0x0F) == kTransceive) {
        transceive();
      }
      return;
    case kTxControl: {
      const bool was_on = field_on();
      _regs[kTxControl] = value;
      field_changed(was_on);
      return;
    }
    default:
      _regs[address] = value;
  }
}

bool Chip::field_on() const {
  return (_regs[kTxControl] & 0x03) != 0;
}

void Chip::field_changed(bool was_on) {
  if (was_on && !field_on()) {
    for (const auto& card : _cards) {
      card->power_off();
    }
  }
}

uint8_t Chip::rx_gain() const {
  return static_cast<uint8_t>((_regs[kRfCfg] >> 4) & 0x07);
}

void Chip::fifo_push(uint8_t byte) {
  if (_fifo.size() >= kFifoSize) {
    _regs[kError] |= kBufferOvfl;
    return;
  }
  _fifo.push_back(byte);
  update_alerts();
}

void Chip::update_alerts() {
  const size_t water = _regs[kWaterLevel] & 0x3F;
  if (_fifo.size() <= water) {
    _regs[kComIrq] |= kLoAlertIrq;
  }
  if (kFifoSize - _fifo.size() <= water) {
    _regs[kComIrq] |= kHiAlertIrq;
  }
}

void Chip::soft_reset() {
  const bool was_on = field_on();
  _regs = reset_values();
  _pending_irq = 0;
  _reads_until_irq = 0;
  field_changed(was_on);
}

void Chip::run_command(uint8_t command) {
  switch (command) {
    case kSoftReset:
      soft_reset();
      return;
    case kCalcCrc:
      calc_crc();
      return;
    case kMfAuthent:
      authenticate();
      return;
    case kTransceive:
      _regs[kError] = 0;
      return;  // transmission starts with StartSend
    default:
      _regs[kCommand] = static_cast<uint8_t>(_regs[kCommand] & 0x30);  // Idle and the others
      return;
  }
}

void Chip::calc_crc() {
  static constexpr uint16_t kPresets[4] = {0x0000, 0x6363, 0xA671, 0xFFFF};
  const std::vector<uint8_t> data(_fifo.begin(), _fifo.end());
  _fifo.clear();
  update_alerts();
  const uint16_t crc = crc_a(data, kPresets[_regs[kMode] & 0x03]);
  _regs[kCrcResultHigh] = static_cast<uint8_t>(crc >> 8);
  _regs[kCrcResultLow] = static_cast<uint8_t>(crc & 0xFF);
  _regs[kDivIrq] |= kCrcIrq;
}

void Chip::authenticate() {
  std::vector<uint8_t> data(_fifo.begin(), _fifo.end());
  _fifo.clear();
  update_alerts();
  _regs[kError] = 0;
  auto card = std::find_if(_cards.begin(), _cards.end(), [](const auto& c) { return c->active(); });
  const bool done = field_on() && data.size() == 12 && card != _cards.end() &&
                    (*card)->authenticate(data[0], data[1], std::span(data).subspan(2, 6),
                                          std::span(data).subspan(8, 4));
  if (done) {
    _regs[kStatus2] |= kCrypto1On;
    _regs[kComIrq] |= kIdleIrq;
    _regs[kCommand] = static_cast<uint8_t>(_regs[kCommand] & 0x30);
    return;
  }
  no_answer();
}

void Chip::transceive() {
  Frame frame{{_fifo.begin(), _fifo.end()}, static_cast<uint8_t>(_regs[kBitFraming] & 0x07)};
  _fifo.clear();
  update_alerts();
  _regs[kError] = 0;
  _regs[kComIrq] |= kTxIrq;
  if (!_scripted.empty()) {
    ScriptedReply reply = std::move(_scripted.front());
    _scripted.pop_front();
    for (uint8_t byte : reply.frame.bytes) {
      fifo_push(byte);
    }
    _regs[kControl] =
        static_cast<uint8_t>((_regs[kControl] & 0xF8) | (reply.frame.last_bits & 0x07));
    _regs[kError] = reply.error;
    uint8_t bits = reply.timer_runs_out ? kTimerIrq : kRxIrq;
    if (reply.error != 0) {
      bits |= kErrIrq;
    }
    if (reply.visible_from_read == 1) {
      _regs[kComIrq] |= bits;
    } else {
      _pending_irq = bits;
      _reads_until_irq = std::max(reply.visible_from_read, 0);
    }
    return;
  }
  receive_answers(frame);
}

void Chip::receive_answers(const Frame& frame) {
  std::vector<std::pair<std::shared_ptr<Card>, Frame>> answers;
  if (field_on()) {
    for (const auto& card : _cards) {
      if (std::optional<Frame> answer = card->receive(frame)) {
        answers.emplace_back(card, std::move(*answer));
      }
    }
  }
  if (answers.empty()) {
    if (_noise_from_gain && rx_gain() >= *_noise_from_gain && field_on()) {
      finish_reception(Frame{{0x05}, 3}, 0);
      return;
    }
    no_answer();
    return;
  }
  const bool same = std::all_of(answers.begin(), answers.end(),
                                [&](const auto& a) { return a.second == answers.front().second; });
  finish_reception(answers.front().second, same ? 0 : kCollErr);
}

void Chip::finish_reception(const Frame& frame, uint8_t error) {
  for (uint8_t byte : frame.bytes) {
    fifo_push(byte);
  }
  _regs[kControl] = static_cast<uint8_t>((_regs[kControl] & 0xF8) | (frame.last_bits & 0x07));
  _regs[kError] |= error;
  _regs[kComIrq] |= static_cast<uint8_t>(kRxIrq | (error != 0 ? kErrIrq : 0));
}

void Chip::no_answer() {
  // The timer starts by itself at the end of a transmission (TAuto) and runs out when nothing
  // is received; a chip without that set-up keeps waiting.
  const bool timer =
      (_regs[kTMode] & 0x80) != 0 && (_regs[kTReloadHigh] != 0 || _regs[kTReloadLow] != 0);
  if (timer) {
    _regs[kComIrq] |= kTimerIrq;
  }
}

std::shared_ptr<Card> Chip::place_card(std::vector<uint8_t> uid) {
  auto card = std::make_shared<Card>(std::move(uid));
  std::lock_guard guard(_mutex);
  std::erase_if(_cards, [&](const auto& c) { return c->uid() == card->uid(); });
  _cards.push_back(card);
  return card;
}

bool Chip::remove_card(const std::vector<uint8_t>& uid) {
  std::lock_guard guard(_mutex);
  return std::erase_if(_cards, [&](const auto& c) { return c->uid() == uid; }) > 0;
}

void Chip::remove_all_cards() {
  std::lock_guard guard(_mutex);
  _cards.clear();
}

std::vector<std::vector<uint8_t>> Chip::cards() const {
  std::lock_guard guard(_mutex);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& card : _cards) {
    out.push_back(card->uid());
  }
  return out;
}

void Chip::set_unplugged(bool unplugged) {
  std::lock_guard guard(_mutex);
  _unplugged = unplugged;
}

void Chip::set_noise_from_gain(std::optional<int> gain) {
  std::lock_guard guard(_mutex);
  _noise_from_gain = gain;
}

void Chip::script_reply(ScriptedReply reply) {
  std::lock_guard guard(_mutex);
  _scripted.push_back(std::move(reply));
}

uint8_t Chip::reg(uint8_t address) const {
  std::lock_guard guard(_mutex);
  return _regs[address & 0x3F];
}

uint64_t Chip::transfers() const {
  std::lock_guard guard(_mutex);
  return _transfers;
}

}  // namespace dcf::sim::mfrc522
