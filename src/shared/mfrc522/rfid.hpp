#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "log/logger.hpp"
#include "mfrc522/registers.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "platform/spi/spi_device.hpp"
#include "toolbox/event.hpp"

// The MFRC522 13.56 MHz reader chip, driven at register level over SPI.
namespace dcf::mfrc522 {

using Bytes = std::vector<uint8_t>;

// GPIO numbering of the reader's pins: physical header pins or Broadcom numbers.
enum class PinMode { BOARD, BCM };

// The Broadcom number of a pin of the 40-pin header; dcf::ValueError for a pin that is no GPIO.
int board_to_bcm(int pin);

// How a reader is wired. Pins are in `pin_mode` numbering (Broadcom without one).
struct ReaderOptions {
  int bus = 0;
  int device = 0;
  uint32_t speed = 1000000;         // SPI clock, Hz
  int pin_rst = 22;                 // 0: not driven
  int pin_ce = 0;                   // software chip enable; 0: none
  std::optional<int> pin_irq = 18;  // none: no IRQ line
  std::optional<PinMode> pin_mode = PinMode::BOARD;
  std::optional<int> antenna_gain;  // none: 4
};

// The result of one chip command that involves the card.
struct CardWriteResult {
  bool error = false;
  Bytes back_data;      // bytes taken from the FIFO (at most `length`)
  int back_length = 0;  // valid bits the card sent
};

// The reader. Every register access is one two-byte `spi_transfer`, which a derived reader may
// replace (the service's reader takes the SPI bus lock around it). Card-level failures are
// results (an error flag true on failure, or no value); only a failing SPI or GPIO access, an
// argument too short to index or too long for the chip's FIFO, and a derived reader's deadline
// raise. Not safe to use from two threads at once.
class RFID {
 public:
  // Chip commands (CommandReg).
  static constexpr uint8_t mode_idle = 0x00;
  static constexpr uint8_t mode_auth = 0x0E;
  static constexpr uint8_t mode_receive = 0x08;
  static constexpr uint8_t mode_transmit = 0x04;
  static constexpr uint8_t mode_transrec = 0x0C;
  static constexpr uint8_t mode_reset = 0x0F;
  static constexpr uint8_t mode_crc = 0x03;
  // Card commands.
  static constexpr uint8_t auth_a = 0x60;
  static constexpr uint8_t auth_b = 0x61;
  static constexpr uint8_t act_read = 0x30;
  static constexpr uint8_t act_write = 0xA0;
  static constexpr uint8_t act_increment = 0xC1;
  static constexpr uint8_t act_decrement = 0xC0;
  static constexpr uint8_t act_restore = 0xC2;
  static constexpr uint8_t act_transfer = 0xB0;
  static constexpr uint8_t act_reqidl = 0x26;
  static constexpr uint8_t act_reqall = 0x52;
  static constexpr uint8_t act_anticl = 0x93;
  static constexpr uint8_t act_anticl2 = 0x95;
  static constexpr uint8_t act_anticl3 = 0x97;
  static constexpr uint8_t act_select = 0x93;
  static constexpr uint8_t act_end = 0x50;
  static constexpr uint8_t reg_tx_control = reg::TxControlReg;
  // Defaults.
  static constexpr int default_length = 16;
  static constexpr int default_antenna_gain = 4;
  static constexpr size_t fifo_size = 64;

  // Opens the SPI device and the lines, drives the reset line high, and sets the chip up (with
  // the antenna on). Errors of the devices (dcf::OSError) and of the gain (dcf::ValueError) pass
  // to the caller; what was opened is released again.
  static std::unique_ptr<RFID> open(const ReaderOptions& options);

  virtual ~RFID() = default;
  RFID(const RFID&) = delete;
  RFID& operator=(const RFID&) = delete;

  // Soft reset, timer, modulation, CRC preset, the reader's gain, antenna on.
  void init();
  // Sends `data` in one transfer; `received` (as long as `data`) gets what came back.
  virtual void spi_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) {
    device_transfer(data, received);
  }
  // Ends an authentication still on and releases the reader's own lines (reset, chip enable,
  // IRQ); the SPI device stays open.
  void cleanup();
  void dev_write(uint8_t address, uint8_t value);
  uint8_t dev_read(uint8_t address);
  void set_bitmask(uint8_t address, uint8_t mask);
  void clear_bitmask(uint8_t address, uint8_t mask);
  void set_antenna(bool state);
  // dcf::ValueError "Antenna gain has to be in the range 0...7" outside 0 to 7.
  void set_antenna_gain(int gain);
  // SoftReset; ends an authentication.
  void reset();

  // One command through the FIFO. dcf::ValueError for more than 64 bytes, before any access.
  CardWriteResult card_write(uint8_t command, std::span<const uint8_t> data);
  // Whether the last Transceive went unanswered: the chip's timer ran out and not one bit came
  // (no card in the field, or one that stays silent, as a halted card does).
  bool last_unanswered() const { return _last_unanswered; }
  // While set, an unanswered Transceive is logged at debug level, not as the warning: for a
  // caller to whom a card that has left the field is no fault.
  void set_quiet_unanswered(bool quiet) { _quiet_unanswered = quiet; }
  // (false, 16) when a card answered REQA (or WUPA) with 16 bits; (true, none) otherwise.
  std::pair<bool, std::optional<int>> request(uint8_t req_mode = act_reqidl);
  // Anticollision of cascade level 1 (2, 3): the four identifier bytes and their BCC.
  std::pair<bool, Bytes> anticoll();
  std::pair<bool, Bytes> anticoll2();
  std::pair<bool, Bytes> anticoll3();
  // CRC_A of `data` from the chip's coprocessor: low byte, high byte.
  std::array<uint8_t, 2> calculate_crc(std::span<const uint8_t> data);
  // SELECT of cascade level 1 (`sel` act_select) or of a further level (act_anticl2,
  // act_anticl3) with uid[0..4]; false when the card confirmed.
  // dcf::IndexError for fewer than five bytes, before any access.
  bool select_tag(std::span<const uint8_t> uid, uint8_t sel = act_select);
  void halt();
  // The card's 4- or 7-byte identifier; none when no card or a step failed.
  std::optional<Bytes> read_id();
  // The same as the number of its big-endian bytes.
  std::optional<uint64_t> read_id_as_number();

  // MIFARE Classic. Authenticates the sector of `block_address` with `key` through MFAuthent;
  // false when the chip's Crypto1 unit is on afterwards. dcf::IndexError for a UID of fewer than
  // four bytes, and dcf::ValueError for a frame longer than the FIFO, before any access.
  bool card_auth(uint8_t auth_mode, uint8_t block_address, std::span<const uint8_t> key,
                 std::span<const uint8_t> uid);
  // Ends the encrypted communication (MFCrypto1On off).
  void stop_crypto();
  // (error, bytes received): error unless exactly 16 bytes came.
  std::pair<bool, Bytes> read(uint8_t block_address);
  // Writes the first 16 bytes of `data` in the card's two phases; false when both were
  // acknowledged. dcf::IndexError for fewer than 16 bytes, before anything is sent.
  bool write(uint8_t block_address, std::span<const uint8_t> data);

  // The IRQ line's callback: sets the reader's IRQ event. The thread that waits for a card calls
  // it for every falling edge its line wait sees.
  void irq_callback() { _irq.set(); }
  // Blocks until a card answers a REQA or `timeout` seconds (wall clock) have passed; 0: no
  // limit. The chip is set up again before every REQA, about every 0.1 s. Does not tell which
  // way it ended. dcf::NotImplementedError "Waiting not implemented if IRQ is not used" without
  // an IRQ line, before the chip is touched.
  virtual void wait_for_tag(double timeout = 0);

  int antenna_gain() const { return _antenna_gain; }
  bool authed() const { return _authed; }
  int length = default_length;

 protected:
  // The devices of `options`, opened; the chip is not touched (open() runs init() once the
  // object is complete, so that a derived reader's transfer is used from the first access).
  explicit RFID(const ReaderOptions& options);
  // A reader whose transfers and IRQ line a derived class supplies; `antenna_gain` none: 4.
  explicit RFID(std::optional<int> antenna_gain);

  std::pair<bool, Bytes> anticollision(uint8_t sel);

  // One full-duplex transfer on the reader's SPI device, chip enable low around it.
  virtual void device_transfer(std::span<const uint8_t> data, std::span<uint8_t> received);
  // Whether the reader has an IRQ line.
  virtual bool has_irq_line() const { return _irq_line != nullptr; }
  // Waits up to `timeout` for a falling edge of the IRQ line; true when one came (edges that
  // came before the call and were not taken yet count).
  virtual bool wait_for_falling_edge(std::chrono::nanoseconds timeout);
  // Forgets the IRQ: the event and every edge not taken yet.
  void clear_irq();
  // Waits up to `slice` for the IRQ event, feeding it from the line's falling edges.
  bool wait_irq(std::chrono::nanoseconds slice);
  // The chip set-up and the REQA of one attempt to find a card.
  void send_request_for_irq();
  void enable_receive_irq();

  static constexpr std::chrono::milliseconds irq_slice{100};
  toolbox::Event _irq;  // one per reader
  // Whether the answer is the card's 4-bit ACK.
  static bool is_ack(const CardWriteResult& result);

  log::Logger& _logger;  // "mfrc522.rfid"
  int _antenna_gain;
  bool _authed = false;
  bool _last_unanswered = false;
  bool _quiet_unanswered = false;
  std::unique_ptr<platform::SpiDevice> _spi;
  std::unique_ptr<platform::GpioLine> _rst_line;
  std::unique_ptr<platform::GpioLine> _ce_line;
  std::unique_ptr<platform::GpioLine> _irq_line;
};

}  // namespace dcf::mfrc522
