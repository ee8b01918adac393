#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mfrc522/rfid.hpp"
#include "sim/mfrc522/chip.hpp"

namespace dcf::mfrc522::testing {

// The driver wired straight to a simulated chip in the same process, recording every transfer;
// the chip's IRQ output drives an in-process line whose falling edges queue up until taken.
class ModelReader : public RFID {
 public:
  explicit ModelReader(sim::mfrc522::Chip& chip, std::optional<int> antenna_gain = std::nullopt,
                       bool irq_line = true)
      : RFID(antenna_gain), _chip(chip), _irq_line(irq_line) {
    if (_irq_line) {
      _chip.set_irq_listener([this](bool high) { line_changed(high); });
    }
    init();
  }
  ~ModelReader() override { _chip.set_irq_listener(nullptr); }

  void spi_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) override {
    _chip.transfer(data, received);
    std::lock_guard guard(_mutex);
    _sent.emplace_back(data.begin(), data.end());
  }

  // The transfers since the last clear, as sent.
  std::vector<std::vector<uint8_t>> sent() const {
    std::lock_guard guard(_mutex);
    return _sent;
  }
  void clear() {
    std::lock_guard guard(_mutex);
    _sent.clear();
  }
  // A falling edge from outside the chip (noise on the line).
  void inject_edge() { line_changed(false, true); }
  int edge_waits() const {
    std::lock_guard guard(_mutex);
    return _edge_waits;
  }

 protected:
  bool has_irq_line() const override { return _irq_line; }
  bool wait_for_falling_edge(std::chrono::nanoseconds timeout) override {
    std::unique_lock guard(_mutex);
    ++_edge_waits;
    _edge_cv.wait_for(guard, timeout, [this] { return _edges > 0; });
    if (_edges == 0) {
      return false;
    }
    --_edges;
    return true;
  }

 private:
  void line_changed(bool high, bool forced = false) {
    std::lock_guard guard(_mutex);
    if ((!high && _high) || forced) {
      ++_edges;
      _edge_cv.notify_all();
    }
    if (!forced) {
      _high = high;
    }
  }

  sim::mfrc522::Chip& _chip;
  bool _irq_line;
  mutable std::mutex _mutex;  // guards the members below
  std::condition_variable _edge_cv;
  std::vector<std::vector<uint8_t>> _sent;
  bool _high = true;
  int _edges = 0;
  int _edge_waits = 0;
};

}  // namespace dcf::mfrc522::testing
