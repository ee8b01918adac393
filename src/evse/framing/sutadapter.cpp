#include "src/evse/framing/sutadapter.hpp"

#include "log/log_handler.hpp"
#include "platform/thread_name.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::framing {
namespace {

std::uint8_t fold_checksum(std::uint32_t sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFF) + (sum >> 8);
  sum = (sum & 0xFF) + (sum >> 8);
  return static_cast<std::uint8_t>(sum == 0xFF ? sum : 0xFF - sum);
}

std::uint32_t byte_sum(ByteView data) {
  std::uint32_t sum = 0;  // the longest frame, all 0xFF, sums to 16,713,465
  for (const std::uint8_t byte : data) {
    sum += byte;
  }
  return sum;
}

}  // namespace

std::uint8_t compute_payload_checksum(ByteView data) {
  return fold_checksum(byte_sum(data));
}

SUTAdapter::SUTAdapter(const std::string& class_name)
    : _logger(log::LogHandler::instance().get_logger(class_name)) {}

SUTAdapter::~SUTAdapter() {
  // The owner joins before the concrete adapter is destroyed; this only keeps a forgotten
  // thread from ending the process.
  if (_thread.joinable()) {
    _thread.join();
  }
}

void SUTAdapter::start() {
  std::lock_guard guard(_thread_mutex);
  if (_started) {
    throw dcf::RuntimeError("threads can only be started once");
  }
  _thread = std::thread([this] {
    platform::name_this_thread(_logger.name());
    try {
      run();
    } catch (...) {
      // An error that leaves the body ends this thread only, never the process.
      _logger.critical("Unhandled error in the link thread: " + log::describe_current_exception());
    }
  });
  _started = true;
}

void SUTAdapter::join() {
  std::thread thread;
  {
    std::lock_guard guard(_thread_mutex);
    thread = std::move(_thread);
  }
  if (thread.joinable()) {
    thread.join();
  }
}

Frame SUTAdapter::pack_and_parse_frame(Bytes binary_string) {
  Frame frame(std::move(binary_string));
  const ByteView bytes = frame.bytes();
  // The checksum position counts as 0x00 in the sum.
  const std::uint8_t computed = fold_checksum(byte_sum(bytes) - frame.crc());
  if (computed != frame.crc() && frame.crc() != 0x00) {
    throw dcf::AssertionError("CRC of received frame not correct!\n" + frame.raw_hex());
  }
  return frame;
}

}  // namespace dcf::evse::framing
