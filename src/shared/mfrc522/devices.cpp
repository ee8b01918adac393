// The reader's SPI device and GPIO lines.
#include <array>
#include <string>

#include "mfrc522/rfid.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {
namespace {

// Broadcom number of each physical pin of the 40-pin header; -1 for power and ground pins.
constexpr std::array<int, 41> kBoardToBcm = {-1, -1, -1, 2,  -1, 3,  -1, 4,  14, -1, 15, 17, 18, 27,
                                             -1, 22, 23, -1, 24, 10, -1, 9,  25, 11, 8,  -1, 7,  0,
                                             1,  5,  -1, 6,  12, 13, -1, 19, 16, 26, 20, -1, 21};

int bcm(int pin, const std::optional<PinMode>& mode) {
  return mode == PinMode::BOARD ? board_to_bcm(pin) : pin;
}

}  // namespace

int board_to_bcm(int pin) {
  if (pin < 1 || pin > 40 || kBoardToBcm[static_cast<size_t>(pin)] < 0) {
    throw dcf::ValueError("Pin " + std::to_string(pin) + " is not a GPIO pin of the header");
  }
  return kBoardToBcm[static_cast<size_t>(pin)];
}

RFID::RFID(const ReaderOptions& options) : RFID(options.antenna_gain) {
  _spi = platform::open_spi_device(options.bus, options.device);
  _spi->set_max_speed_hz(options.speed);
  if (options.pin_rst != 0) {
    _rst_line = platform::request_output(bcm(options.pin_rst, options.pin_mode), true);
  }
  if (options.pin_irq) {
    _irq_line =
        platform::request_input(bcm(*options.pin_irq, options.pin_mode), platform::GpioPull::up);
  }
  if (options.pin_ce != 0) {
    _ce_line = platform::request_output(bcm(options.pin_ce, options.pin_mode), true);
  }
}

std::unique_ptr<RFID> RFID::open(const ReaderOptions& options) {
  std::unique_ptr<RFID> reader(new RFID(options));
  reader->init();
  return reader;
}

void RFID::device_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) {
  if (!_ce_line) {
    _spi->transfer(data, received);
    return;
  }
  _ce_line->write(false);
  try {
    _spi->transfer(data, received);
  } catch (...) {
    _ce_line->write(true);
    throw;
  }
  _ce_line->write(true);
}

bool RFID::wait_for_falling_edge(std::chrono::nanoseconds timeout) {
  return _irq_line->wait_falling_edge(timeout);
}

void RFID::cleanup() {
  if (_authed) {
    stop_crypto();
  }
  for (auto* line : {&_rst_line, &_ce_line, &_irq_line}) {
    if (*line) {
      (*line)->release();
    }
  }
}

}  // namespace dcf::mfrc522
