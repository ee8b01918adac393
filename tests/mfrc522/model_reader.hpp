#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mfrc522/rfid.hpp"
#include "sim/mfrc522/chip.hpp"

namespace dcf::mfrc522::testing {

// A reader class `Base` wired straight to a simulated chip in the same process, recording every
// transfer; the chip's IRQ output drives an in-process line whose falling edges queue up until
// taken.
template <class Base>
class ModelWired : public Base {
 public:
  template <class... BaseArgs>
  ModelWired(sim::mfrc522::Chip& chip, bool irq_line, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...), _chip(chip), _irq_line(irq_line) {
    if (_irq_line) {
      _chip.set_irq_listener([this](bool high) { line_changed(high); });
    }
    this->init();
  }
  ~ModelWired() override { _chip.set_irq_listener(nullptr); }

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
  // Runs before every transfer reaches the chip (for tests that look at the bus around it).
  std::function<void()> before_transfer;

 protected:
  void device_transfer(std::span<const uint8_t> data, std::span<uint8_t> received) override {
    if (before_transfer) {
      before_transfer();
    }
    _chip.transfer(data, received);
    std::lock_guard guard(_mutex);
    _sent.emplace_back(data.begin(), data.end());
  }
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

// The bare driver on the model.
class ModelReader : public ModelWired<RFID> {
 public:
  explicit ModelReader(sim::mfrc522::Chip& chip, std::optional<int> antenna_gain = std::nullopt,
                       bool irq_line = true)
      : ModelWired<RFID>(chip, irq_line, antenna_gain) {}
};

}  // namespace dcf::mfrc522::testing
