#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/observed_property.hpp"
#include "error_reporting/handler.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "redis_utils/unix_socket_path.hpp"
#include "rfid/exceptions.hpp"
#include "rfid/rfidrc522.hpp"
#include "rfid/rfidtag.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::rfid {

using Json = toolbox::Json;

// The channel of the volatile server on which every accepted card read is announced.
inline constexpr std::string_view TAG_CHANNEL = "rfid:tags";

// A callback of the service's listeners with the name that its log lines show.
struct NamedCallback {
  std::string name;
  std::function<void(const Json& msg)> fn;
};

// Where the service's two stores are; the station's sockets unless a test says otherwise.
struct RfidStoreSockets {
  std::string volatile_sock = std::string(redis_utils::UnixSocketPath::volatile_sock);
  std::string persistent_sock = std::string(redis_utils::UnixSocketPath::persistent_sock);
};

// The two stops a wait for a card in the registration window reads: a listener thread's and a
// caller's.
struct RegistrationStop {
  const std::atomic<bool>* thread = nullptr;
  const toolbox::Event* caller = nullptr;
  bool set() const {
    return (thread != nullptr && thread->load()) || (caller != nullptr && caller->is_set());
  }
};

// The RFID service: one instance, built by the supervisor before it forks and inherited by the
// children. It owns the bus-locked reader, keeps the reader's health and receiver gain, and
// (with the parts that read cards) the registry of known cards and the registration window.
//
// All chip work runs on the reader thread: a calibration asked for from another thread is handed
// over and runs at the reader thread's next pass.
class RfidHandler : public toolbox::Singleton<RfidHandler> {
 public:
  static constexpr int _reg_mode_timeout = 15;
  static constexpr std::string_view _automatic_reg_deadline_key = "rfid:auto_reg_deadline";
  static constexpr std::string_view _lock_key = "rfid:reg_lock";
  static constexpr std::string_view _reg_mode_key = "rfid:reg_mode";
  static constexpr std::string_view _reg_tag_key_prefix = "registered_rfid:";
  static constexpr std::string_view _reg_change_channel = "rfid:reg_change";
  static constexpr int _tag_duplication_time = 3;
  static constexpr std::string_view _datetime_fmt = "%Y-%m-%d %H:%M:%S";
  static constexpr int _reader_detection_interval = 5;
  // Calibration: the wait per gain when the setting is below 1 s.
  static constexpr double _default_calibration_timeout = 30.0;

  // The reader's settings: `spi_cfg` {"bus", "device", "speed"}, `rfid_gpio_cfg` {"reset",
  // "int"} (Broadcom numbers; "cs" is not used). Stored as given, for constructions to come; a
  // construction without two maps fails with dcf::RuntimeError.
  static void initialize(Json spi_cfg, Json rfid_gpio_cfg);
  static void set_store_sockets(RfidStoreSockets sockets);

  // --- reader health and antenna gain ---
  std::optional<bool> rfid_working() const { return _rfid_working; }
  void set_rfid_working(bool working) { _rfid_working = working; }
  // The configured receiver gain, 0 to 7, or none.
  std::optional<int> antenna_gain();
  bool is_auto_calibrating() const { return _is_auto_calibrating.load(); }

  // At most every 5 s: RfidNotDetected "RFID reader not detected" (and a fault record once per
  // loss) when the chip does not answer; the fault is resolved once it answers again.
  void _reader_detection_check();
  // Keeps the chip's gain at the configured one; without one, calibrates (watching `stop`).
  void _configure_antenna_gain(const toolbox::Event* stop = nullptr);
  // Asks for a calibration: it runs on the reader thread at its next pass; returns at once. A
  // request while one is pending or running joins it.
  void auto_calibrate_antenna_gain();
  // Whether a calibration was asked for and has not started yet.
  bool calibration_requested() const;
  // Runs an asked-for calibration; called by the reader thread at the start of each pass.
  void _run_requested_calibration(const toolbox::Event* stop);
  // The calibration itself, on the calling (reader) thread: from gain 7 down while detections go
  // unanswered, then one step up; the result is stored as the setting RFID antenna_gain. Ends
  // early, storing nothing, when `stop` is set.
  void _auto_calibrate(const toolbox::Event* stop);

  // --- registry of known cards (persistent server, "registered_rfid:<id>") ---
  // Stamps the record with the local time, stores it and announces the change on
  // "rfid:reg_change". The id is stored lower-cased. dcf::ValueError "Cannot register tag
  // <record> without a name", that of check_card_name for a name no card may have (too long, a
  // control character or line separator), or that of checked_tag_id for an id no card can have;
  // nothing is stored then. The operations below that store a name refuse it alike, before they
  // log it.
  void register_tag(RfidTag& rfid_tag);
  void register_rfid_tag_locally(std::string_view tag_name, std::string_view tag_id);
  // RfidTagNotFound "Tag '<id>' is not registered".
  RfidTag fetch_tag(std::string_view tag_id);
  // Whether exactly that id has an entry.
  bool is_rfid_tag_registered(std::string_view rfid_id);
  // Every registered card, in the server's listing order; an entry that vanished between the
  // listing and its read is skipped.
  std::vector<RfidTag> get_registered_tags();
  void unregister_rfid_tag_locally(std::string_view tag_id);
  void update_registered_tag(std::string_view tag_name, std::string_view tag_id);
  // `callback` gets every later "rfid:reg_change" notice (null), on a listener thread.
  // dcf::ValueError "Provided callback: <name> is not callable." for one without function.
  void subscribe_to_rfid_reg_change(NamedCallback callback);
  // Stores the end of the automatic registration period ("rfid:auto_reg_deadline").
  void set_auto_reg_deadline(const toolbox::DateTime& deadline);
  // Whether the automatic registration period still runs (local time before the deadline).
  bool automatic_registration_enabled();

  // --- reading cards ---
  // One pass of the reader thread: an asked-for calibration, the reader health check, the gain
  // step, a wait of at most 1 s for a card and the processing of its read.
  void handle_rfid_loop(const toolbox::Event* stop = nullptr);
  // The tag id of the card in the field; none when no card came within `timeout` seconds.
  // dcf::RuntimeError "Reader has not been set"; RfidReadException for a failed read.
  std::optional<std::string> read_tag(double timeout, const toolbox::Event* stop = nullptr);
  // The duplicate filter, the registration window, the look-up, automatic registration and the
  // announcement on "rfid:tags" ({"tag_id", "registered", "local"}).
  void _process_tag_read(const std::string& rfid_tag_id);
  // `callback` gets every later announcement on "rfid:tags", on a listener thread of its own.
  void set_rfid_read_cb(NamedCallback callback);
  // Stops and joins the listener threads of this process.
  void stop_listeners();

  // --- registration window ("rfid:reg_mode") ---
  // Opens a window of 15 s in which the next card read is stored under `tag`, or extends the
  // open one (its name stays). Without `block` the wait runs on a thread of its own and the call
  // returns at once; with it the call returns when a card was registered in the window (the
  // window this request opened, or the open one it extended) and raises RegistrationTimeout at
  // the window's end. The handler subscribes to the announcements before the window is written.
  // dcf::ValueError for a name the window cannot carry: empty, or one that check_card_name
  // refuses ("null" among them, a closed window's).
  // A blocking call ends as well once `stop` is set (the caller's stop): the window is closed
  // and RegistrationTimeout raised.
  void enable_register_mode(const std::string& tag, bool block = false,
                            const toolbox::Event* stop = nullptr);
  // The window's end (monotonic seconds), or none.
  std::optional<double> timeout_time();
  bool reg_mode_enabled();

  RfidRC522& reader() { return *_reader; }
  // Closes the registration window ("rfid:reg_mode": timeout 0, tag null).
  void _reset_reg_mode();

 private:
  friend class toolbox::Singleton<RfidHandler>;
  RfidHandler();

  // The two settings mirrors of the calling process, made there on first use.
  struct Mirrors {
    pid_t pid;
    config::ObservedProperty antenna_gain;
    config::ObservedProperty antenna_calibration_timeout;
  };
  Mirrors& mirrors();
  double calibration_timeout();

  inline static std::optional<Json> _spi_cfg;
  inline static std::optional<Json> _rfid_gpio_cfg;
  inline static RfidStoreSockets _sockets;

  log::Logger& _logger;
  redis_utils::RedisInterface _ri_volatile;
  redis_utils::RedisInterface _ri_persistent;
  std::optional<bool> _rfid_working;  // reader thread only
  error_reporting::ErrorHandler _error_handler;
  std::mutex _mirrors_mutex;  // guards _mirrors
  std::unique_ptr<Mirrors> _mirrors;
  double _next_reader_detection;          // monotonic seconds; reader thread only
  mutable std::mutex _calibration_mutex;  // guards _calibration_requested with the flag below
  bool _calibration_requested = false;
  std::atomic<bool> _is_auto_calibrating = false;
  std::unique_ptr<RfidRC522> _reader;

  // The last accepted read; reader thread only.
  struct LastTag {
    std::string id;
    double timestamp;
  };
  std::optional<LastTag> _last_tag;

  void start_listener(std::string_view channel, NamedCallback callback);
  // Waits for a registered read on `sub` while the window is open and no stop is set; true when
  // one came.
  bool wait_for_registration(redis_utils::PubSub& sub, RegistrationStop stop);
  // Waits for the window's outcome, then closes it; RegistrationTimeout unless `silent`.
  void _register_mode_handler(const std::string& tag, bool silent, redis_utils::PubSub& sub,
                              RegistrationStop stop = {});
  static void stop_listeners_at_exit();
  std::mutex _listeners_mutex;  // guards _listeners
  std::vector<std::unique_ptr<redis_utils::ListenerThread>> _listeners;
  pid_t _listeners_pid = 0;                         // the process whose threads _listeners holds
  inline static RfidHandler* _listening = nullptr;  // the handler with listeners (stopped at exit)
};

}  // namespace dcf::rfid
