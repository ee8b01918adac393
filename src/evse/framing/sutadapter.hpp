#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "log/logger.hpp"
#include "src/evse/framing/framingapidef.hpp"

namespace dcf::evse::framing {

// The frame checksum over the bytes of a whole frame (start to end byte, the checksum position
// holding 0x00): the byte sum folded to 8 bits and complemented, except that a folded 0xFF stays
// 0xFF. It is never 0x00.
std::uint8_t compute_payload_checksum(ByteView data);

// Base of the link adapters, which move frames between the host and the module on a thread of
// their own. The owner starts the adapter, stops it and joins it before destroying it.
class SUTAdapter {
 public:
  // `class_name` is the concrete class's name, which names its logger.
  explicit SUTAdapter(const std::string& class_name);
  virtual ~SUTAdapter();
  SUTAdapter(const SUTAdapter&) = delete;
  SUTAdapter& operator=(const SUTAdapter&) = delete;

  // Placeholders that a concrete adapter overrides: queue one frame for transmission, drop what
  // waits for transmission, ask the thread to end. In the base they do nothing.
  virtual void receive() {}
  virtual void send(Bytes data) { (void)data; }
  virtual void clear_queues() {}
  virtual void stop() {}

  // Runs run() on a new thread; a second start is refused with dcf::RuntimeError.
  void start();
  // Waits for run() to end; returns at once when never started or already joined.
  void join();

  static std::uint8_t compute_payload_checksum(ByteView data) {
    return framing::compute_payload_checksum(data);
  }
  // The frame of one complete frame's bytes, after the checksum check: dcf::AssertionError
  // "CRC of received frame not correct!\n" + raw_hex when it fails (a received checksum of 0x00
  // switches the check off); dcf::IndexError for fewer than four bytes.
  static Frame pack_and_parse_frame(Bytes binary_string);

 protected:
  // The thread's body; the base's does nothing.
  virtual void run() {}

  log::Logger& _logger;

 private:
  std::mutex _thread_mutex;  // guards _thread and _started
  std::thread _thread;
  bool _started = false;
};

}  // namespace dcf::evse::framing
