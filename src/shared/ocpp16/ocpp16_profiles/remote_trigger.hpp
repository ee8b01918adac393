#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/routing.hpp"
#include "ocpp/v16/call.hpp"
#include "ocpp/v16/call_result.hpp"

namespace dcf::ocpp16 {

// Seconds between the answer to a TriggerMessage and the start of the send it asked for.
inline constexpr int TRIGGER_DELAY = 1;

// What a TriggerMessage of one message runs: called without a connector (nullopt) when the target
// needs none, else with a connector id. Named for the log lines.
struct TriggerFunc {
  std::string name;
  std::function<boost::asio::awaitable<void>(std::optional<std::int64_t> connector_id)> fn;
};

// One registered TriggerMessage target.
struct TriggerEntry {
  std::string msg;  // the MessageTrigger text
  TriggerFunc func;
  bool connector_required = false;
  // With a connector required and none (or connector 0) requested: the first connector id of the
  // run up to the connector count.
  std::optional<std::int64_t> index_start;
};

// The RemoteTrigger feature profile: answers TriggerMessage from a table of send operations that
// the charge point fills, and starts each accepted send TRIGGER_DELAY seconds after the answer,
// as a task of its own on the OCPP loop. Sends still waiting when the profile goes are dropped.
class RemoteTrigger {
 public:
  // `n_conns` gives the station's connector count; it is asked at every request.
  explicit RemoteTrigger(std::function<std::int64_t()> n_conns);
  ~RemoteTrigger();
  RemoteTrigger(const RemoteTrigger&) = delete;
  RemoteTrigger& operator=(const RemoteTrigger&) = delete;

  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "RemoteTrigger"; }
  static ocpp::RouteTable<RemoteTrigger> routes();

  // Registers `func` for `msg`, in the place of an earlier entry of the same text.
  void add_trigger_func(std::string msg, TriggerFunc func, bool connector_required,
                        std::optional<std::int64_t> index_start);

  // The targets in the order of their first registration.
  const std::vector<TriggerEntry>& triggers() const { return _triggers; }

  // "NotImplemented" for a message without a target; for a message about connectors a send to
  // every connector from the entry's first one when none or 0 is asked, one send for a connector
  // 1..n, "Rejected" for any other; one send without connector otherwise. Never waits for a send.
  boost::asio::awaitable<ocpp::v16::call_result::TriggerMessagePayload> on_trigger_message(
      ocpp::v16::call::TriggerMessagePayload request);

  // How long a send waits; TRIGGER_DELAY seconds unless set.
  void set_trigger_delay(std::chrono::milliseconds delay) { _delay = delay; }

 private:
  struct Pending;

  void _schedule(const boost::asio::any_io_executor& loop, const TriggerEntry& entry,
                 std::optional<std::int64_t> connector_id);

  log::Logger& _log;
  std::function<std::int64_t()> _n_conns;
  std::vector<TriggerEntry> _triggers;  // written while the charge point is built, then read
  std::chrono::milliseconds _delay{std::chrono::seconds(TRIGGER_DELAY)};
  std::unique_ptr<Pending> _pending;  // the timers not yet fired
};

}  // namespace dcf::ocpp16
