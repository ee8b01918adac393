#include "src/evse/framing/framinginterface.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "config/handler.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::framing {
namespace {

constexpr double POLL_PAUSE_S = 0.02;

toolbox::Json read_from_store(std::string_view section, std::string_view pty) {
  return config::ConfigHandler::instance().get_static_config(section, pty);
}

int entry(const toolbox::Json& mapping, const char* key) {
  if (!mapping.is_object() || !mapping.contains(key)) {
    throw dcf::KeyError(key);
  }
  const toolbox::Json& value = mapping[key];
  if (!value.is_number_integer()) {
    throw dcf::TypeError(
        fmt::format("{} must be an integer, not {}", key, toolbox::py_repr(value)));
  }
  return value.get<int>();
}

void check_byte(const char* name, int value) {
  if (value < 0 || value > 0xFF) {
    throw dcf::OverflowError(fmt::format("{} {} does not fit in one byte", name, value));
  }
}

std::string timeout_text(const std::optional<double>& timeout) {
  if (!timeout) {
    return "None";
  }
  const double value = *timeout;
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  return toolbox::format_float(value);
}

}  // namespace

FramingInterface::FramingInterface() : FramingInterface(Seams{}) {}

FramingInterface::FramingInterface(Seams seams)
    : _logger(log::LogHandler::instance().get_logger("FramingInterface")),
      _seams(std::move(seams)) {
  if (!_seams.make_adapter) {
    _seams.make_adapter = make_spi_adapter;
  }
  if (!_seams.read_static_config) {
    _seams.read_static_config = read_from_store;
  }
}

FramingInterface::~FramingInterface() {
  std::shared_ptr<SUTAdapter> running;
  {
    std::lock_guard guard(_adapter_mutex);
    running = std::move(_sut_adapter);
  }
  if (running) {
    running->stop();
    running->join();
  }
}

void FramingInterface::initialize_framing() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  _logger.debug("Initializing framing ...");
  const toolbox::Json iface = _seams.read_static_config("INTERNAL", "whitebeet_iface");
  const toolbox::Json gpio = _seams.read_static_config("INTERNAL", "whitebeet_gpio");
  const toolbox::Json type =
      iface.is_object() && iface.contains("type") ? iface["type"] : toolbox::Json();
  if (type != "spi") {
    throw dcf::AssertionError("Invalid interface " + toolbox::py_str(type) + "!");
  }
  if (has_adapter()) {
    return;
  }
  LinkSettings settings{};
  settings.bus = entry(iface, "bus");
  settings.device = entry(iface, "device");
  settings.rx_ready = entry(gpio, "rx_ready");
  settings.tx_pending = entry(gpio, "tx_pending");
  settings.alt_cs = entry(gpio, "alt_cs");
  std::shared_ptr<SUTAdapter> made = _seams.make_adapter(settings, _frame_backlog);
  made->start();
  std::lock_guard guard(_adapter_mutex);
  _sut_adapter = std::move(made);
}

int FramingInterface::generate_next_request_id() {
  int current = _request_id.load(std::memory_order_relaxed);
  int next = 0;
  do {
    next = current == 0xFF ? 0 : current + 1;
  } while (!_request_id.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

int FramingInterface::build_and_send_frame(int module_id, int sub_id, ByteView payload,
                                           std::optional<int> req_id) {
  if (payload.size() > MAX_PAYLOAD_LEN) {
    throw dcf::OverflowError(
        fmt::format("payload of {} bytes does not fit the length field", payload.size()));
  }
  const int request = req_id ? *req_id : generate_next_request_id();
  check_byte("req_id", request);
  check_byte("module_id", module_id);
  check_byte("sub_id", sub_id);
  const auto mod = static_cast<std::uint8_t>(module_id);
  const auto sub = static_cast<std::uint8_t>(sub_id);
  const auto req = static_cast<std::uint8_t>(request);

  Bytes frame;
  frame.reserve(payload.size() + FRAME_OVERHEAD);
  frame.insert(frame.end(),
               {START_OF_FRAME, mod, sub, req, static_cast<std::uint8_t>(payload.size() >> 8),
                static_cast<std::uint8_t>(payload.size() & 0xFF)});
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(0x00);
  frame.push_back(END_OF_FRAME);
  frame[frame.size() - 2] = compute_payload_checksum(frame);

  // An answer to an earlier request that drew the same id, filed after its caller gave up,
  // would otherwise be taken for this request's answer.
  _frame_backlog.discard({mod, sub, req});
  _frame_backlog.discard({0xFF, sub, req});
  send_unencrypted_frame(std::move(frame));
  return request;
}

void FramingInterface::send_unencrypted_frame(Bytes frame) {
  const std::shared_ptr<SUTAdapter> link = adapter();
  if (!link) {
    _logger.warning("Cat not send frame without sut adapter");
    return;
  }
  link->send(std::move(frame));
}

std::optional<Frame> FramingInterface::receive_next_frame(const ReceiveOptions& options) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("receive_next_frame filter_mod: " + options.filter_mod.hex_list() +
                  ", filter_sub: " + options.filter_sub.hex_list() +
                  ", filter_req_id: " + options.filter_req_id.decimal_list() +
                  ", timeout: " + timeout_text(options.timeout));
  }
  platform::Clock& clock = platform::clock();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) {
    deadline = clock.steady_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(*options.timeout));
  }
  std::optional<Frame> frame;
  while (true) {
    if (_stop_event.load(std::memory_order_acquire) || platform::stop_request::interrupts()) {
      throw StopEvent("Detected stop event in receive_next_frame");
    }
    const std::uint64_t seen = _frame_backlog.arrivals();
    frame = _frame_backlog.get_matching_frame(options.filter_req_id, options.filter_mod,
                                              options.filter_sub);
    if (frame || !deadline) {
      break;
    }
    if (clock.steady_now() > *deadline) {
      if (options.noisy_timeout) {
        throw dcf::TimeoutError("Frame reception timed out");
      }
      return std::nullopt;
    }
    pause_between_polls(seen);
  }
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Returning frame: " + (frame ? frame->str() : std::string("None")));
  }
  return frame;
}

void FramingInterface::pause_between_polls(std::uint64_t arrivals_seen) {
  platform::Clock& clock = platform::clock();
  if (dynamic_cast<platform::RealClock*>(&clock) != nullptr) {
    // Woken early when the link files a frame; the pause is on real time anyway.
    _frame_backlog.wait_for_arrival(arrivals_seen,
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(POLL_PAUSE_S)));
  } else {
    clock.sleep(POLL_PAUSE_S);
  }
}

void FramingInterface::clear_all_data_frames() {
  if (const std::shared_ptr<SUTAdapter> link = adapter()) {
    link->clear_queues();
  }
  _frame_backlog.reset();
}

void FramingInterface::shut_down_interface() {
  std::lock_guard lifecycle(_lifecycle_mutex);
  _logger.info("Shutting down framing interface ...");
  _stop_event.store(true, std::memory_order_release);
  if (const std::shared_ptr<SUTAdapter> link = adapter()) {
    link->stop();
    _logger.debug("Waiting SUT adapter thread to finish ...");
    link->join();
    _logger.debug("SUT adapter thread has finished");
    std::lock_guard guard(_adapter_mutex);
    _sut_adapter.reset();
  }
  clear_all_data_frames();
}

bool FramingInterface::has_adapter() const {
  return adapter() != nullptr;
}

std::shared_ptr<SUTAdapter> FramingInterface::adapter() const {
  std::lock_guard guard(_adapter_mutex);
  return _sut_adapter;
}

}  // namespace dcf::evse::framing
