#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/handler.hpp"
#include "log/logger.hpp"
#include "system/async_http.hpp"
#include "toolbox/event.hpp"
#include "toolbox/json.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::system {

// A public IP-geolocation service: an HTTPS address answering a GET with a JSON object that
// holds the caller's IANA zone under `key`.
struct TzSource {
  std::string url;
  std::string key;
};

// The value of `keyword` in the JSON object of the answer's body; null when the body is not JSON
// or the object has no such member. dcf::TypeError when the body is JSON but not an object.
toolbox::Json _parse_request_json(const HttpAnswer& response, std::string_view keyword);

struct TimezoneSetterOptions {
  // Pause after each failed look-up attempt.
  std::chrono::milliseconds iteration_sleep = std::chrono::seconds(60);
  // The look-up sources, asked in turn; the fixed table unless a test points elsewhere.
  std::vector<TzSource> sources;
  // Certificate authorities for the sources; the system's store when empty.
  std::string ca_file;
  // Where "localtime" names the zone in force; the system's own (system_etc()) when empty.
  std::filesystem::path etc_root;
  // When set, a system tool that a run waits on is ended at once and the run ends without
  // further lines. Not owned.
  const toolbox::Event* stop = nullptr;
};

// Keeps the system's time zone in line with BASIC `timezone`: a configured name is applied as
// is; with none, the three sources are asked in turn (at most 60 attempts, a pause after each
// failure) and the first usable answer is applied. A zone is applied with "sudo timedatectl
// set-timezone" only when it differs from the zone in force, and a change that reads back as set
// is followed by the reboot request "tz_change". The looked-up zone is never stored.
class TimezoneSetter {
 public:
  static constexpr int MAX_ATTEMPTS = 60;
  static const std::array<TzSource, 3> _tz_sources;

  explicit TimezoneSetter(TimezoneSetterOptions options = {});
  ~TimezoneSetter();
  TimezoneSetter(const TimezoneSetter&) = delete;
  TimezoneSetter& operator=(const TimezoneSetter&) = delete;

  // Where later changes of the setting are run: `handler` is called on the change-notice thread
  // and must hand the run elsewhere and return. Without one, a change runs the set-up to the end
  // on a loop of the calling thread. Set before set_timezone_change_callback() is used.
  void set_change_handler(std::function<void()> handler);
  // Subscribes to changes of BASIC `timezone`; each call adds one subscription, which ends its
  // effect when this object is destroyed.
  void set_timezone_change_callback();
  void _handle_timezone_change();

  // One run of the set-up. Failures end in log lines; cancelling the coroutine ends the run at
  // its next wait, without further lines.
  boost::asio::awaitable<void> configure_system_timezone();

  // Whether "timedatectl list-timezones" lists the name (whole line, case-sensitive). A listing
  // that fails, the tool missing included, is logged ("Failed to list timezones: " and the
  // reason) and answers none: the name could not be checked. Asked afresh at each call.
  static std::optional<bool> timezone_exists(const std::string& timezone);
  // With `stop`, a listing still running when it is set is ended: toolbox::CommandStopped.
  static std::optional<bool> timezone_exists(const std::string& timezone,
                                             const toolbox::SysCaller& runner,
                                             const toolbox::Event* stop = nullptr);

  // The system's "/etc": below the emulator's system root there, where the stand-in of
  // timedatectl keeps the zone; "/etc" on a board.
  static std::filesystem::path system_etc();
  // The zone that the "localtime" link of `etc_root` names; "UTC" when it cannot be read.
  static std::string zone_in_force(const std::filesystem::path& etc_root);
  // Whether storing `configured` as BASIC `timezone` restarts the station: a name (one the
  // system lists, as the setting's schema checks) other than the zone in force. None is looked
  // up after the answer, so whether it restarts is not known before: false.
  static bool restarts_for(const toolbox::Json& configured,
                           const std::filesystem::path& etc_root = system_etc());

  // zone_in_force() of this set-up's folder.
  std::string _get_iana_timezone();
  // Applies one name; throws with the text to log when it cannot.
  void _set_system_timezone(const std::string& timezone);
  // One source's zone, or null on any failure (logged).
  boost::asio::awaitable<toolbox::Json> _get_timezone_from_url(const std::string& url,
                                                               const std::string& key);

 private:
  // The object that outlives this one in the change listener's registrations.
  struct Relay {
    std::mutex mutex;  // guards owner
    explicit Relay(TimezoneSetter* o) : owner(o) {}
    TimezoneSetter* owner;
  };

  TimezoneSetterOptions _options;
  log::Logger& _logger;
  toolbox::SysCaller _sys_caller;
  config::ConfigHandler& _ch;
  std::function<void()> _change_handler;
  std::shared_ptr<Relay> _relay;
};

}  // namespace dcf::system
