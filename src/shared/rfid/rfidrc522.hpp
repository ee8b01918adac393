#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "log/logger.hpp"
#include "mfrc522/rfid.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/event.hpp"
#include "toolbox/shared_arena.hpp"

namespace dcf::rfid {

// A card wait that ended because its stop event was set.
class WaitStopped : public Error {
 public:
  WaitStopped() : Error("Waiting for a card stopped") {}
};

// The service's reader: the MFRC522 driver with every register access under the inter-process
// lock of its SPI bus (shared with the power-stage link, taken and released per access), a
// presence test, the further cascade levels' exchange of a 7- or 10-byte UID, and a card wait
// with a deadline on the monotonic clock.
class RfidRC522 : public mfrc522::RFID {
 public:
  // Logs "Creating RFID with args: (), kwargs: {...}", opens the reader's devices and sets the
  // chip up, every access already under `bus_lock`.
  static std::unique_ptr<RfidRC522> open(toolbox::IpcMutex& bus_lock,
                                         const mfrc522::ReaderOptions& options);

  // The bus lock is taken for this one transfer and released on every way out.
  void spi_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) override;
  // True when the chip answers (VersionReg not 0).
  bool check_mfrc522();
  // The anticollision of cascade level 2 (`sel` act_anticl2) or 3 (act_anticl3): (error, the
  // bytes received, BCC included). Traced at debug level.
  std::pair<bool, mfrc522::Bytes> read_extended_bytes(uint8_t sel = act_anticl2);
  // Returns when a card answered. dcf::TimeoutError (no text) once `timeout` seconds (none or 0:
  // no limit) have passed on the monotonic clock; WaitStopped when `stop` is set; both tested
  // before each attempt. dcf::NotImplementedError without an IRQ line.
  void wait_for_tag(std::optional<double> timeout, const toolbox::Event* stop = nullptr);
  void wait_for_tag(double timeout = 0) override { wait_for_tag(std::optional<double>(timeout)); }

 protected:
  RfidRC522(toolbox::IpcMutex& bus_lock, const mfrc522::ReaderOptions& options);
  // A reader whose transfers and IRQ line a derived class supplies.
  RfidRC522(toolbox::IpcMutex& bus_lock, std::optional<int> antenna_gain);

  log::Logger& _logger;
  toolbox::IpcMutex& _bus_lock;  // SpiLockManager's, lives as long as the process
};

}  // namespace dcf::rfid
