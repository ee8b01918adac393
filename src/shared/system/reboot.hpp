#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/local_time.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::system {

// A registered reboot check: `check` answers whether its part of the station may be rebooted
// now; `args` (a list) and `kwargs` (an object) are the arguments it was registered with, as the
// debug line of each call shows them.
struct RebootCheck {
  std::string name;
  std::function<bool()> check;
  toolbox::Json args = toolbox::Json::array();
  toolbox::Json kwargs = toolbox::Json::object();
};

// One filing of schedule_reboot. Due at `scheduled_time` (the present local time when none)
// plus `delay` seconds.
struct RebootRequest {
  std::string reason;
  std::optional<LocalTime> scheduled_time;
  int64_t delay = 2;
  bool skip_reboot_check = false;
};

// {"in_progress": ..., "reason": ...}: the reason is the decoded status value, null when none.
struct RebootStatus {
  bool in_progress = false;
  toolbox::Json reason;
  toolbox::Json to_json() const;
};

// The station-wide reboot protocol. Requests wait in the hash "reboot:next_reboot" of the
// volatile server, at most one per kind ("skip_check", "no_skip_check"), the earliest due time
// winning; the supervisor's system thread carries a due one out with check_reboot, which writes
// "reboot:status", sends SIGTERM to its own process and arms the operating system's reboot a
// minute later as a fallback. Every process shares the records; the single instance of a process
// (inherited by the processes forked after it was made) works on them.
class Reboot : public toolbox::Singleton<Reboot> {
 public:
  static constexpr std::string_view _next_reboot_key = "reboot:next_reboot";
  static constexpr std::string_view _reboot_status_key = "reboot:status";
  static constexpr std::string_view _redis_lock = "reboot:lock";
  static constexpr double LOCK_LIFETIME = 120.0;

  // Class-wide settings, before the first instance. ValueError for an empty path or a
  // reboot_time that is not "HH:MM:SS"; then nothing is set.
  static void configure(std::string_view unix_socket_path, std::string_view reboot_time,
                        int64_t reboot_variance_seconds);
  // Appends a check to the list that check_reboot consults, in the supervisor before it forks.
  // ValueError "check must be a callable" for an empty function.
  static void add_reboot_check(RebootCheck check);
  // The registered checks, in the order of registration.
  static std::vector<RebootCheck> reboot_checks();

  // Files a request. Per kind the earliest due time wins; at an equal time the newer reason
  // replaces the stored one. The read, the comparison and the write are one step on the server,
  // so simultaneous filings in several processes follow the same rule. A stored request that
  // cannot be read is replaced.
  void schedule_reboot(const RebootRequest& request);
  // Whether "reboot:status" exists.
  bool reboot_in_progress();
  RebootStatus reboot_status() const;

  // One pass over the stored requests: the first due one that skips the checks, or whose checks
  // all agree, starts the reboot, and the pass ends there. A request that cannot be read is
  // logged and left out. Runs under "reboot:lock"; a pass that finds the lock taken leaves the
  // check to its holder (or to the next pass). Errors of the server and of the checks pass to the
  // caller.
  void check_reboot();
  bool _can_charger_reboot();
  // Marks the reboot in progress with its reason, sends SIGTERM to this process and runs
  // "sudo shutdown -r +1".
  void reboot(std::string_view reason);
  // Files the daily reboot: the configured time today (tomorrow once it has passed) plus a
  // random delay of 0 to reboot_variance_seconds seconds, reason "time".
  void calculate_next_reboot_datetime();

 private:
  friend class toolbox::Singleton<Reboot>;
  Reboot();

  struct Stored {
    std::string reason;
    std::string scheduled_time;  // as stored
    LocalTime due;
  };
  // The request of one field, or none (with an error line) when it cannot be read.
  std::optional<Stored> read_request(const toolbox::Json& field, const toolbox::Json& value);

  // Class-wide settings; written by configure on the main thread before any instance.
  inline static std::optional<std::string> _unix_socket_path;
  inline static std::optional<std::chrono::seconds> _reboot_time;
  inline static int64_t _reboot_variance_seconds = 0;
  inline static std::mutex _checks_mutex;  // guards _reboot_checks
  inline static std::vector<RebootCheck> _reboot_checks;

  log::Logger& _logger;
  redis_utils::RedisInterface _ri;
  toolbox::SysCaller _sys_caller;
  std::mutex _random_mutex;  // guards _random
  std::mt19937_64 _random;
  redis_utils::Lock _lock;
};

}  // namespace dcf::system
