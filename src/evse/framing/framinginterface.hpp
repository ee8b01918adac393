#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/logger.hpp"
#include "src/evse/framing/framebacklog.hpp"
#include "src/evse/framing/framingapidef.hpp"
#include "src/evse/framing/id_filter.hpp"
#include "src/evse/framing/sutadapter.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse::framing {

// Where the module's link lies: SPI bus and device, and the GPIO lines of its handshake.
struct LinkSettings {
  int bus;
  int device;
  int rx_ready;
  int tx_pending;
  int alt_cs;
};

// Makes the link adapter of a framing interface; the adapter files received frames in `backlog`.
using AdapterFactory =
    std::function<std::unique_ptr<SUTAdapter>(const LinkSettings& settings, FrameBacklog& backlog)>;
// Reads one static property (section, name).
using StaticConfigReader =
    std::function<toolbox::Json(std::string_view section, std::string_view pty)>;

// The SPI link adapter of the module: the adapter the station runs.
std::unique_ptr<SUTAdapter> make_spi_adapter(const LinkSettings& settings, FrameBacklog& backlog);

// How receive_next_frame waits: the time-out in seconds (none: poll once), whether a time-out
// raises or gives no frame, and the three filters (absent: every value passes).
struct ReceiveOptions {
  std::optional<double> timeout = 5.0;
  bool noisy_timeout = true;
  IdFilter filter_mod;
  IdFilter filter_sub;
  IdFilter filter_req_id;
};

// The host end of the module's framing protocol for one charging process: numbers requests,
// builds checksummed frames and queues them on the link adapter, and lets any thread take the
// received frame that matches its filters, with a time-out. Owns the adapter and the backlog.
class FramingInterface {
 public:
  struct Seams {
    AdapterFactory make_adapter = make_spi_adapter;
    // By default the process's configuration store.
    StaticConfigReader read_static_config;
  };

  FramingInterface();
  explicit FramingInterface(Seams seams);
  // Stops and joins a link still running.
  ~FramingInterface();
  FramingInterface(const FramingInterface&) = delete;
  FramingInterface& operator=(const FramingInterface&) = delete;

  // Reads INTERNAL whitebeet_iface and whitebeet_gpio and, when no adapter exists yet, makes and
  // starts one. dcf::AssertionError "Invalid interface <type>!" for a type other than "spi";
  // dcf::KeyError for a missing entry.
  void initialize_framing();

  // Builds the frame and queues it; returns the request id used: `req_id` when given (the
  // counter untouched), else the next drawn id. dcf::OverflowError, with nothing queued, for a
  // payload longer than 65535 bytes (before an id is drawn) or an id outside 0 to 255 (a drawn
  // id stays used). Drops a stale frame that this request's answer could be taken for.
  int build_and_send_frame(int module_id, int sub_id, ByteView payload = {},
                           std::optional<int> req_id = std::nullopt);

  // The first received frame that passes the filters, taken from the backlog. Without a
  // time-out: one poll. With one: polls until a frame comes (returned at once) or the deadline
  // passes: dcf::TimeoutError "Frame reception timed out", or no frame when noisy_timeout is
  // off. evse::StopEvent "Detected stop event in receive_next_frame" once shut down, tested
  // before every poll.
  std::optional<Frame> receive_next_frame(const ReceiveOptions& options = {});

  // Drops the frames not yet sent and the frames received.
  void clear_all_data_frames();
  // Sets the stop flag for good, stops and joins the link, empties the backlog.
  void shut_down_interface();
  // Ends every receive at once, now and later (StopEvent); the link runs on until it is shut
  // down.
  void interrupt() { _stop_event.store(true, std::memory_order_release); }

  // Queues complete frame bytes on the adapter; without one, warns and drops them.
  void send_unencrypted_frame(Bytes frame);
  static std::uint8_t compute_payload_checksum(ByteView data) {
    return framing::compute_payload_checksum(data);
  }
  // 1, 2, ..., 255, 0, 1, ...; one indivisible step for concurrent callers.
  int generate_next_request_id();

  int request_id() const { return _request_id.load(std::memory_order_relaxed); }
  FrameBacklog& frame_backlog() { return _frame_backlog; }
  bool has_adapter() const;

 private:
  std::shared_ptr<SUTAdapter> adapter() const;
  void pause_between_polls(std::uint64_t arrivals_seen);

  log::Logger& _logger;
  Seams _seams;
  std::atomic<int> _request_id{0};
  FrameBacklog _frame_backlog;
  std::atomic<bool> _stop_event{false};
  std::mutex _lifecycle_mutex;        // one initialize_framing or shut_down_interface at a time
  mutable std::mutex _adapter_mutex;  // guards _sut_adapter
  // Shared so that a send or clear that took it stays valid while shut-down drops it.
  std::shared_ptr<SUTAdapter> _sut_adapter;
};

}  // namespace dcf::evse::framing
