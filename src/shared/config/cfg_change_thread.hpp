#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/property_table.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::config {

// One decoded change notice of "cfg_change".
struct CfgChangeNotice {
  std::string section;  // without the connector suffix of the key
  std::string pty;
  std::optional<Json> value;  // absent when the publisher left it out
  ConnId conn_id;             // none for a property common to the station

  // The value; dcf::KeyError "value" when the notice has none.
  const Json& require_value() const;
  // The printed notice for log lines; the value of a password or token property is left out.
  std::string describe() const;
  // The notice of a published text; dcf::ValueError naming what is wrong when it is not an
  // object with texts `section` and `pty` and a whole-number, null or absent `conn_id`.
  static CfgChangeNotice decode(std::string_view data);
};

// A callback with the name that the listener's log lines show.
struct ChangeCallback {
  std::string name;
  std::function<void(const CfgChangeNotice& notice)> fn;
};

// Work the listener does after it has subscribed again, named for its log lines.
struct ResyncCallback {
  std::string name;
  std::function<void()> fn;
};

// The change listener of one Redis server in one process: turns each notice on "cfg_change" into
// calls of the callbacks registered for its section, property and connector. A registration
// without connector id matches every connector and the common case.
//
// Registrations never wait for the delivery in progress: they are queued and take part from the
// next notice on, so a callback may register from inside a delivery, and a registration made
// while holding a property lock cannot meet a callback that waits for that lock.
//
// The loop outlives its input: a malformed notice is logged and dropped, a lost connection is
// opened again with back-off, and then the resync functions run (mirrors read their values
// again, since notices published while the connection was down are gone).
class CfgChangeCbThread : public toolbox::StopEventThread {
 public:
  // `redis_interface` must outlive the listener.
  explicit CfgChangeCbThread(const redis_utils::RedisInterface& redis_interface);
  ~CfgChangeCbThread() override;

  // dcf::ValueError for a callback without function or name; nothing is registered then.
  void add_callback(std::string_view section, std::string_view pty, ChangeCallback callback,
                    ConnId conn_id = {});
  // Runs `resync` in the listener's thread after every reconnection to the server.
  void add_resync(ResyncCallback resync);

  // Asks the loop to end (seen within one wait for a message); does not wait.
  void stop();

 protected:
  void run() override;

 private:
  struct Key {
    std::string section;
    std::string pty;
    ConnId conn_id;
  };
  struct Registration {
    Key key;
    ChangeCallback callback;
  };
  struct Entry {
    ConnId conn_id;
    std::vector<ChangeCallback> callbacks;  // in registration order
  };

  void take_pending();
  void deliver(const CfgChangeNotice& notice);
  // Subscribes again with back-off until it works or a stop is asked; false on stop.
  bool reconnect(redis_utils::PubSub& sub);
  // False when a resync function lost the connection again.
  bool resync();

  const redis_utils::RedisInterface& _ri;

  std::mutex _pending_mutex;  // guards _pending and _pending_resync
  std::vector<Registration> _pending;
  std::vector<ResyncCallback> _pending_resync;

  // Read and changed by the listener's thread only. "section\0pty" -> the keys of that property
  // in the order they were first registered.
  std::unordered_map<std::string, std::vector<Entry>> _cfg_change_callbacks;
  std::vector<ResyncCallback> _resync;
};

}  // namespace dcf::config
