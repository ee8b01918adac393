#include "rfid/rfidrc522.hpp"

#include <mutex>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "toolbox/repr.hpp"

namespace dcf::rfid {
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

std::pair<bool, mfrc522::Bytes> RfidRC522::read_extended_bytes() {
  dev_write(mfrc522::reg::BitFramingReg, 0x00);
  const uint8_t frame[] = {act_anticl2, 0x20};
  _logger.critical("read_extended_bytes| BEFORE CARD_WRITE");
  mfrc522::CardWriteResult r = card_write(mode_transrec, frame);
  _logger.critical("read_extended_bytes| error: " + std::string(r.error ? "True" : "False") +
                   ", back_data: " + toolbox::py_repr(toolbox::Json(r.back_data)) +
                   ", back_bits: " + std::to_string(r.back_length));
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
