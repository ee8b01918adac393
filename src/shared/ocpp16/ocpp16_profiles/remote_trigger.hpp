#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dcf::ocpp16 {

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

// The RemoteTrigger profile. Stand-in until the profile lands: it keeps its table of targets;
// it answers no request yet.
class RemoteTrigger {
 public:
  static bool is_implemented() { return true; }
  static std::string_view get_profile_kw() { return "RemoteTrigger"; }

  // Registers `func` for `msg`, in the place of an earlier entry of the same text.
  void add_trigger_func(std::string msg, TriggerFunc func, bool connector_required,
                        std::optional<std::int64_t> index_start) {
    for (TriggerEntry& entry : _triggers) {
      if (entry.msg == msg) {
        entry = {std::move(msg), std::move(func), connector_required, index_start};
        return;
      }
    }
    _triggers.push_back({std::move(msg), std::move(func), connector_required, index_start});
  }

  // The targets in the order of their first registration.
  const std::vector<TriggerEntry>& triggers() const { return _triggers; }

 private:
  std::vector<TriggerEntry> _triggers;
};

}  // namespace dcf::ocpp16
