// The reader's wait for a card through its IRQ line.
#include "mfrc522/rfid.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::mfrc522 {

void RFID::clear_irq() {
  while (wait_for_falling_edge(std::chrono::nanoseconds{0})) {
  }
  _irq.clear();
}

bool RFID::wait_irq(std::chrono::nanoseconds slice) {
  const auto deadline = std::chrono::steady_clock::now() + slice;
  while (!_irq.is_set()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds{0}) {
      return false;
    }
    if (wait_for_falling_edge(left)) {
      irq_callback();
    }
  }
  return true;
}

void RFID::enable_receive_irq() {
  dev_write(reg::ComIrqReg, 0x00);
  dev_write(reg::ComIEnReg, 0xA0);  // IRqInv, RxIEn
}

void RFID::send_request_for_irq() {
  init();
  enable_receive_irq();
  dev_write(reg::FIFODataReg, act_reqidl);
  dev_write(reg::CommandReg, mode_transrec);
  dev_write(reg::BitFramingReg, 0x87);  // StartSend, 7 bits
}

void RFID::wait_for_tag(double timeout) {
  if (!has_irq_line()) {
    throw dcf::NotImplementedError("Waiting not implemented if IRQ is not used");
  }
  init();
  clear_irq();
  enable_receive_irq();
  platform::Clock& clock = platform::clock();
  const double start = clock.time();
  bool waiting = true;
  while (waiting && (timeout == 0 || clock.time() - start < timeout)) {
    send_request_for_irq();
    waiting = !wait_irq(irq_slice);
  }
  clear_irq();
  init();
}

}  // namespace dcf::mfrc522
