#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfg_change_thread.hpp"
#include "config/handler.hpp"

namespace dcf::config::testing {

// Records the notices that callbacks receive, as "<tag> <section>.<pty>[<conn_id>]=<value>".
// Callbacks hold the recorder by shared pointer, since registrations outlive a test.
class ChangeRecorder : public std::enable_shared_from_this<ChangeRecorder> {
 public:
  static std::shared_ptr<ChangeRecorder> make() { return std::make_shared<ChangeRecorder>(); }

  ChangeCallback callback(const std::string& tag) {
    auto self = shared_from_this();
    return ChangeCallback{tag, [self, tag](const CfgChangeNotice& n) { self->add(tag, n); }};
  }

  // Waits (a few seconds at most) until `count` lines are recorded; returns what is there.
  std::vector<std::string> wait_for(std::size_t count, double timeout_s = 10.0) {
    std::unique_lock lock(_mutex);
    _cond.wait_for(lock, std::chrono::duration<double>(timeout_s),
                   [&] { return _lines.size() >= count; });
    return _lines;
  }
  // Waits until a line that equals `line` is recorded.
  bool wait_line(const std::string& line, double timeout_s = 10.0) {
    std::unique_lock lock(_mutex);
    return _cond.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
      for (const auto& l : _lines) {
        if (l == line) {
          return true;
        }
      }
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(_mutex);
    return _lines;
  }

 private:
  void add(const std::string& tag, const CfgChangeNotice& n) {
    std::string line = tag + " " + n.section + "." + n.pty + "[" + conn_id_text(n.conn_id) +
                       "]=" + (n.value ? toolbox::dump_json(*n.value) : std::string("<none>"));
    std::lock_guard lock(_mutex);
    _lines.push_back(std::move(line));
    _cond.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _cond;
  std::vector<std::string> _lines;
};

// Waits until the listener of `pty_type` in this process delivers notices: writes a marker
// property until a callback of its own sees it. Every notice published afterwards is delivered.
inline bool wait_until_listening(ConfigHandler& ch, PtyType pty_type) {
  static int round = 0;
  auto seen = ChangeRecorder::make();
  const bool cfg = pty_type == PtyType::CFG;
  const char* section = cfg ? "BASIC" : "NETWORK";
  const char* pty = cfg ? "timezone" : "apn";
  if (cfg) {
    ch.subscribe_to_config_change(section, pty, seen->callback("sync"));
  } else {
    ch.subscribe_to_dynamic_pty_change(section, pty, seen->callback("sync"));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string marker = "sync-" + std::to_string(++round);
    if (cfg) {
      ch.set_config(section, pty, marker);
    } else {
      ch.set_dynamic_pty(section, pty, marker);
    }
    if (seen->wait_line("sync " + std::string(section) + "." + pty + "[None]=\"" + marker + "\"",
                        0.1)) {
      return true;
    }
  }
  return false;
}

}  // namespace dcf::config::testing
