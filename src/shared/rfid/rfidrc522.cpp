#include "rfid/rfidrc522.hpp"

#include <mutex>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/repr.hpp"

namespace dcf::rfid {
namespace {

// The named arguments as the creation line shows them.
std::string options_text(const mfrc522::ReaderOptions& o) {
  std::string out = "{'bus': " + std::to_string(o.bus) + ", 'device': " + std::to_string(o.device) +
                    ", 'speed': " + std::to_string(o.speed) +
                    ", 'pin_rst': " + std::to_string(o.pin_rst);
  if (o.pin_ce != 0) {
    out += ", 'pin_ce': " + std::to_string(o.pin_ce);
  }
  out += ", 'pin_irq': " + (o.pin_irq ? std::to_string(*o.pin_irq) : std::string("None"));
  out += ", 'pin_mode': ";
  out += !o.pin_mode ? "None" : *o.pin_mode == mfrc522::PinMode::BCM ? "'BCM'" : "'BOARD'";
  if (o.antenna_gain) {
    out += ", 'antenna_gain': " + std::to_string(*o.antenna_gain);
  }
  return out + "}";
}

}  // namespace

std::unique_ptr<RfidRC522> RfidRC522::open(toolbox::IpcMutex& bus_lock,
                                           const mfrc522::ReaderOptions& options) {
  log::LogHandler::instance()
      .get_logger("RfidRC522")
      .info("Creating RFID with args: (), kwargs: " + options_text(options));
  std::unique_ptr<RfidRC522> reader(new RfidRC522(bus_lock, options));
  reader->init();
  return reader;
}

RfidRC522::RfidRC522(toolbox::IpcMutex& bus_lock, const mfrc522::ReaderOptions& options)
    : mfrc522::RFID(options),
      _logger(log::LogHandler::instance().get_logger("RfidRC522")),
      _bus_lock(bus_lock) {}

RfidRC522::RfidRC522(toolbox::IpcMutex& bus_lock, std::optional<int> antenna_gain)
    : mfrc522::RFID(antenna_gain),
      _logger(log::LogHandler::instance().get_logger("RfidRC522")),
      _bus_lock(bus_lock) {}

void RfidRC522::spi_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) {
  std::lock_guard guard(_bus_lock);
  mfrc522::RFID::spi_transfer(data, received);
}

bool RfidRC522::check_mfrc522() {
  return dev_read(mfrc522::reg::VersionReg) != 0;
}

std::pair<bool, mfrc522::Bytes> RfidRC522::read_extended_bytes(uint8_t sel) {
  dev_write(mfrc522::reg::BitFramingReg, 0x00);
  const uint8_t frame[] = {sel, 0x20};
  // A card resting on the reader is read several times a second: a trace, not an event.
  _logger.debug("read_extended_bytes| BEFORE CARD_WRITE");
  mfrc522::CardWriteResult r = card_write(mode_transrec, frame);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("read_extended_bytes| error: " + std::string(r.error ? "True" : "False") +
                  ", back_data: " + toolbox::py_repr(toolbox::Json(r.back_data)) +
                  ", back_bits: " + std::to_string(r.back_length));
  }
  bool error = r.error;
  if (!error) {
    error = r.back_data.size() != 5 ||
            (r.back_data[0] ^ r.back_data[1] ^ r.back_data[2] ^ r.back_data[3]) != r.back_data[4];
  }
  return {error, std::move(r.back_data)};
}

void RfidRC522::wait_for_tag(std::optional<double> timeout, const toolbox::Event* stop) {
  if (!has_irq_line()) {
    throw dcf::NotImplementedError("Waiting not implemented if IRQ is not used");
  }
  init();
  clear_irq();
  enable_receive_irq();
  platform::Clock& clock = platform::clock();
  const double start = clock.monotonic();
  while (true) {
    if (stop != nullptr && stop->is_set()) {
      throw WaitStopped();
    }
    if (timeout && *timeout != 0 && clock.monotonic() - start >= *timeout) {
      throw dcf::TimeoutError("");
    }
    send_request_for_irq();
    if (wait_irq(irq_slice)) {
      break;
    }
  }
  clear_irq();
  init();
}

}  // namespace dcf::rfid
