#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gpio/gpio_line.hpp"
#include "platform/spi/spi_device.hpp"
#include "src/evse/framing/framebacklog.hpp"
#include "src/evse/framing/sutadapter.hpp"
#include "toolbox/event.hpp"

namespace dcf::evse::framing {

// Head of a size frame, both ways.
inline constexpr std::uint8_t size_frame_id[] = {0xAA, 0xAA};
// Head of a data frame, both ways.
inline constexpr std::uint8_t data_frame_id[] = {0x55, 0x55, 0x00, 0x00};

// What the received data of one data transfer (after its 4 header bytes) holds.
struct FrameExtraction {
  enum class Kind {
    no_frame,   // no start marker: the module had nothing for the host
    mid_frame,  // a length but not one payload byte
    no_end,     // the end marker is missing or wrong
    frame,      // `bytes` holds the frame, start to end marker
  };
  Kind kind;
  ByteView bytes;
};
// Cuts the first frame out of the received data, bounded by its own length field.
FrameExtraction extract_frame(ByteView received);

// The SPI link to the communication module: the one owner of its SPI device and its handshake
// lines rx_ready, tx_pending (inputs) and alt_cs (output, high when idle). Other threads queue
// frames with send(); the link thread runs one size and data exchange per pass and files the
// frame it receives in the backlog. With nothing to exchange it sleeps until a frame is queued
// or the module raises tx_pending (edge waits on the lines, never a poll). The link survives
// failures: a pass that fails is logged at critical level (once per run of failures), its frame is
// dropped and the next pass waits with back-off.
class SpiAdapter final : public SUTAdapter {
 public:
  static constexpr std::uint32_t SPI_CLOCK_HZ = 12'000'000;

  // Opens the SPI device at 12 MHz, mode 0, pauses one second and sets the lines up. The thread
  // is not started. Errors of the device or the lines reach the caller.
  SpiAdapter(int device, int bus, int rx_ready, int tx_pending, int alt_cs,
             FrameBacklog& frame_backlog);
  ~SpiAdapter() override;

  // Queues one frame; never blocks.
  void send(Bytes data) override;
  // Drops the frames not yet taken by the link thread.
  void clear_queues() override;
  // Asks the link thread to end; does not wait.
  void stop() override;

  // "TX: 0xaa 0xbb 0x01"
  static std::string _format_hex_dump(ByteView data, std::string_view prefix);

 protected:
  void run() override;

 private:
  enum class Pass { stopped, idle, exchanged };
  // One pass of the link loop.
  Pass pass();
  // Waits while rx_ready is low, asleep on its edges; false when a stop was seen.
  bool wait_ready();
  Bytes _transfer_data(ByteView tx_data);
  void pkt_callback(ByteView packet);
  std::optional<Bytes> take_frame();
  void _gpio_setup();

  FrameBacklog& _frame_backlog;
  std::mutex _queue_mutex;  // guards queue_tx
  std::deque<Bytes> queue_tx;
  toolbox::Event _stop_event;
  platform::GpioWaker _wake;  // ends the link's line waits: a frame queued, or the stop
  const int _bus;
  const int _device;
  const int _gpio_rx_ready;
  const int _gpio_tx_pending;
  const int _gpio_alt_cs;
  std::unique_ptr<platform::SpiDevice> spi;
  std::unique_ptr<platform::GpioLine> _rx_ready;
  std::unique_ptr<platform::GpioLine> _tx_pending;
  std::unique_ptr<platform::GpioLine> _alt_cs;
};

}  // namespace dcf::evse::framing
