/*
 * Runs the host side of the SPI link on a thread of its own. send() queues frames; each pass takes
 * at most one, announces its length in a 4-byte size transfer and then swaps payloads in a data
 * transfer as long as the longer side needs. What arrives goes through extract_frame() and the
 * checksum check into the backlog. The queue is shared under _queue_mutex, while the stop event
 * and _wake cut the thread's sleeps short. A pass that throws is followed by a back-off in run().
 */
#include "src/evse/framing/spiadapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::framing {
namespace {

constexpr std::chrono::milliseconds CPU_SAVE_SLEEP{1};
// The line waits sleep on the lines' edges; past this they read the lines once more anyway.
constexpr std::chrono::seconds LINE_RECHECK{1};
constexpr std::chrono::milliseconds FIRST_BACK_OFF{100};
// A module that works again is taken up within this (and one pass).
constexpr std::chrono::milliseconds LONGEST_BACK_OFF{500};

std::string printable(ByteView bytes) {
  return toolbox::py_repr_bytes(bytes);
}

}  // namespace

std::unique_ptr<SUTAdapter> make_spi_adapter(const LinkSettings& settings, FrameBacklog& backlog) {
  return std::make_unique<SpiAdapter>(settings.device, settings.bus, settings.rx_ready,
                                      settings.tx_pending, settings.alt_cs, backlog);
}

SpiAdapter::SpiAdapter(int device, int bus, int rx_ready, int tx_pending, int alt_cs,
                       FrameBacklog& frame_backlog)
    : SUTAdapter("SpiAdapter"),
      _frame_backlog(frame_backlog),
      _bus(bus),
      _device(device),
      _gpio_rx_ready(rx_ready),
      _gpio_tx_pending(tx_pending),
      _gpio_alt_cs(alt_cs) {
  _logger.info("Initializing SpiAdapter");
  spi = platform::open_spi_device(_bus, _device);
  spi->set_max_speed_hz(SPI_CLOCK_HZ);
  spi->set_mode(0);
  _logger.critical(fmt::format("Start SPI on bus: {} device: {} with {} Hz", _bus, _device,
                               spi->max_speed_hz()));
  platform::clock().sleep(1.0);
  _gpio_setup();
}

// The join has to happen here: run() uses this class's members, which are already destroyed when
// the base destructor does its own join.
SpiAdapter::~SpiAdapter() {
  stop();
  join();
}

void SpiAdapter::_gpio_setup() {
  _rx_ready = platform::request_input(_gpio_rx_ready, platform::GpioPull::none);
  _tx_pending = platform::request_input(_gpio_tx_pending, platform::GpioPull::none);
  _alt_cs = platform::request_output(_gpio_alt_cs, true);
}

void SpiAdapter::send(Bytes data) {
  {
    std::lock_guard guard(_queue_mutex);
    queue_tx.push_back(std::move(data));
  }
  // Woken after the lock is released, so the link thread does not run straight into a held mutex
  // in take_frame().
  _wake.wake();
}

void SpiAdapter::clear_queues() {
  _logger.debug("SpiAdapter->clear_queues()");
  std::lock_guard guard(_queue_mutex);
  queue_tx.clear();
}

void SpiAdapter::stop() {
  _logger.info("Setting stop event");
  // The event is set before the wake, so a line wait that ends because of it finds the stop
  // already set.
  _stop_event.set();
  _wake.wake();
}

std::string SpiAdapter::_format_hex_dump(ByteView data, std::string_view prefix) {
  std::string out(prefix);
  out += ": ";
  // Five characters per byte: "0x", two digits and a separating space.
  out.reserve(out.size() + data.size() * 5);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    fmt::format_to(std::back_inserter(out), "0x{:02x}", data[i]);
  }
  return out;
}

void SpiAdapter::run() {
  _logger.info("Running SpiAdapter thread");
  std::chrono::milliseconds back_off{0};
  while (true) {
    Pass outcome = Pass::idle;
    try {
      outcome = pass();
      // An idle pass has moved no data and proves nothing about the link, so only an exchange ends
      // the run of failures.
      if (outcome == Pass::exchanged && back_off.count() > 0) {
        _logger.critical("SPI link to the communication module works again");
        back_off = std::chrono::milliseconds{0};
      }
    } catch (...) {
      // The pass's frame is gone; the link waits and tries again rather than dying.
      if (back_off.count() == 0) {
        _logger.critical("SPI link to the communication module failed: " +
                         log::describe_current_exception());
        back_off = FIRST_BACK_OFF;
      } else {
        // The waits of one run of failures are 100, 200, 400, 500 and then 500 ms again.
        back_off = std::min(back_off * 2, LONGEST_BACK_OFF);
      }
      // Waiting on the stop event lets stop() end the back-off early.
      if (_stop_event.wait(back_off)) {
        break;
      }
      continue;
    }
    if (outcome == Pass::stopped) {
      break;
    }
  }
  _logger.info("SpiAdapter thread finished");
}

std::optional<Bytes> SpiAdapter::take_frame() {
  std::lock_guard guard(_queue_mutex);
  if (queue_tx.empty()) {
    return std::nullopt;
  }
  // From here the frame belongs to the pass: clear_queues() no longer reaches it, and a failed
  // transfer does not put it back.
  Bytes frame = std::move(queue_tx.front());
  queue_tx.pop_front();
  return frame;
}

bool SpiAdapter::wait_ready() {
  for (;;) {
    if (_stop_event.is_set()) {
      return false;
    }
    // A queued frame wakes the wait too: it goes on waiting once the stop is checked.
    if (_rx_ready->wait_for_level(true, LINE_RECHECK, _wake) == platform::LevelWait::reached) {
      return true;
    }
  }
}

SpiAdapter::Pass SpiAdapter::pass() {
  if (_stop_event.is_set() || _stop_event.wait(CPU_SAVE_SLEEP)) {
    return Pass::stopped;
  }
  if (!wait_ready()) {
    return Pass::stopped;
  }
  // Taken only once rx_ready is high; until then the frames stay in the queue, where
  // clear_queues() can still drop them.
  std::optional<Bytes> tx_frame = take_frame();
  // An oversized frame is dropped, but the pass goes on as if nothing had been queued, so the
  // module can still deliver its data.
  if (tx_frame && tx_frame->size() > MAX_PAYLOAD_LEN) {
    _logger.error(fmt::format("Frame of {} bytes cannot be announced; dropped", tx_frame->size()));
    tx_frame.reset();
  }
  const std::size_t master_size = tx_frame ? tx_frame->size() : 0;
  if (master_size == 0 && !_tx_pending->read()) {
    // Nothing to exchange: sleep until a frame is queued, the module raises tx_pending or the
    // link stops; the next pass looks again from the start.
    _tx_pending->wait_for_level(true, LINE_RECHECK, _wake);
    return Pass::idle;
  }
  // The length goes out high byte first: 300 bytes are announced as AA AA 01 2C.
  const std::uint8_t size_frame[] = {size_frame_id[0], size_frame_id[1],
                                     static_cast<std::uint8_t>(master_size >> 8),
                                     static_cast<std::uint8_t>(master_size & 0xFF)};
  // SPI sends and receives at the same time, so the module's own size frame arrives during this
  // transfer.
  const Bytes size_reply = _transfer_data(size_frame);
  // Without a valid header the module's length is unknown, so the data transfer is skipped and the
  // frame taken for this pass goes unsent.
  if (size_reply[0] != size_frame_id[0] || size_reply[1] != size_frame_id[1]) {
    _logger.warning("Received invalid size-frame header: " + printable(size_reply));
    _frame_backlog.report_dropped("invalid size-frame header");
    return Pass::exchanged;
  }
  const std::size_t slave_size = static_cast<std::size_t>(size_reply[2] << 8 | size_reply[3]);
  Bytes data_frame(std::begin(data_frame_id), std::end(data_frame_id));
  data_frame.reserve(4 + std::max(master_size, slave_size));
  if (tx_frame) {
    data_frame.insert(data_frame.end(), tx_frame->begin(), tx_frame->end());
  }
  // The host receives only as many bytes as it clocks out, so a shorter host frame is padded with
  // zeros. With 10 bytes to send and 300 to receive, 304 bytes are transferred, header included.
  if (slave_size > master_size) {
    data_frame.resize(4 + slave_size, 0x00);
  }
  // The module must signal ready again before the second transfer; a stop seen here abandons the
  // exchange.
  if (!wait_ready()) {
    return Pass::stopped;
  }
  const Bytes reply = _transfer_data(data_frame);
  // The reply is as long as data_frame, so this is the case where both sides announced zero bytes,
  // for instance when tx_pending was high but the module's size was 0.
  if (reply.size() <= 4) {
    _logger.warning("Too few data received: " + printable(reply));
  } else if (!std::equal(std::begin(data_frame_id), std::end(data_frame_id), reply.begin())) {
    _logger.warning("Received invalid data-frame header: " + printable(reply));
    _frame_backlog.report_dropped("invalid data-frame header");
  } else {
    pkt_callback(reply);
  }
  return Pass::exchanged;
}

Bytes SpiAdapter::_transfer_data(ByteView tx_data) {
  Bytes reply(tx_data.size());
  _alt_cs->write(false);
  // alt_cs goes high again on failure too, so the line is back at its idle level before the next
  // pass.
  try {
    spi->transfer(tx_data, reply);
  } catch (...) {
    _alt_cs->write(true);
    throw;
  }
  _alt_cs->write(true);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug(_format_hex_dump(tx_data, "TX"));
    _logger.debug(_format_hex_dump(reply, "RX"));
  }
  return reply;
}

// The length sits in bytes 4 and 5, high byte first, and the end marker at index 7 + length. A
// length of 3 puts the marker at index 10 and makes a frame of 11 bytes; padding after it is
// ignored. The result is a view into `received` and lives no longer than that buffer.
FrameExtraction extract_frame(ByteView received) {
  if (received.empty() || received[0] != START_OF_FRAME) {
    return {FrameExtraction::Kind::no_frame, {}};
  }
  std::size_t length = 0;
  if (received.size() >= 6) {
    length = static_cast<std::size_t>(received[4] << 8 | received[5]);
  } else if (received.size() == 5) {
    // Only the high length byte has arrived; it serves merely to tell mid_frame from no_end, as no
    // frame fits in five bytes.
    length = received[4];
  }
  if (length > 0 && received.size() <= 6) {
    return {FrameExtraction::Kind::mid_frame, {}};
  }
  const std::size_t end_at = 7 + length;
  // The size is compared first, so a length field larger than the received data never leads to a
  // read past its end.
  if (received.size() <= end_at || received[end_at] != END_OF_FRAME) {
    return {FrameExtraction::Kind::no_end, {}};
  }
  return {FrameExtraction::Kind::frame, received.first(end_at + 1)};
}

void SpiAdapter::pkt_callback(ByteView packet) {
  const ByteView received = packet.subspan(4);
  const FrameExtraction extraction = extract_frame(received);
  switch (extraction.kind) {
    case FrameExtraction::Kind::no_frame:
      // Not reported as dropped, since no frame had begun.
      return;
    case FrameExtraction::Kind::mid_frame:
      _logger.warning("Had to cancel data reception mid frame");
      _frame_backlog.report_dropped("reception cancelled mid frame");
      return;
    case FrameExtraction::Kind::no_end:
      _logger.error("Could not catch end of frame. " + printable(received));
      _frame_backlog.report_dropped("no end of frame");
      return;
    case FrameExtraction::Kind::frame:
      break;
  }
  // Only a failed checksum is handled here; other exceptions leave the pass and reach the back-off
  // in run().
  try {
    _frame_backlog.add_to_backlog(
        pack_and_parse_frame(Bytes(extraction.bytes.begin(), extraction.bytes.end())));
  } catch (const dcf::AssertionError& e) {
    _logger.error(std::string("Could not create frame. ") + e.what());
    _frame_backlog.report_dropped("wrong checksum");
  }
}

}  // namespace dcf::evse::framing
