#include "log/live/channel_publisher.hpp"

#include <map>
#include <memory>

#include "log/log_config.hpp"
#include "log/log_handler.hpp"
#include "platform/fork_gate.hpp"
#include "platform/fork_guard.hpp"
#include "platform/thread_name.hpp"
#include "redis_utils/pipeline.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/errors.hpp"

namespace dcf::log {
namespace {

// The publishers of this process, one per socket path.
struct Publishers {
  Publishers() { platform::register_fork_guarded(mutex); }
  std::mutex mutex;  // guards both below; fork-guarded
  std::map<std::string, ChannelPublisher*, std::less<>> by_path;
  int pid = 0;  // the process that made them; a child starts afresh
};

Publishers& publishers() {
  static auto* made = new Publishers;  // never destroyed: lines may come until the very end
  return *made;
}

// Built before main, while the process has one thread: no fork finds it half made.
[[maybe_unused]] const Publishers& kEarly = publishers();

}  // namespace

ChannelPublisher& ChannelPublisher::of(const std::string& unix_socket_path) {
  Publishers& all = publishers();
  std::lock_guard lock(all.mutex);
  const int pid = platform::current_pid();
  if (all.pid != pid) {
    // The parent's publishers and their lines stay with the parent; their objects are left
    // alone here (their thread does not exist in this process).
    all.by_path.clear();
    all.pid = pid;
  }
  auto it = all.by_path.find(unix_socket_path);
  if (it == all.by_path.end()) {
    it = all.by_path.emplace(unix_socket_path, new ChannelPublisher(unix_socket_path)).first;
  }
  return *it->second;
}

void ChannelPublisher::flush(const std::string& unix_socket_path) {
  ChannelPublisher* publisher = nullptr;
  {
    Publishers& all = publishers();
    std::lock_guard lock(all.mutex);
    const auto it = all.by_path.find(unix_socket_path);
    if (all.pid == platform::current_pid() && it != all.by_path.end()) {
      publisher = it->second;
    }
  }
  if (publisher != nullptr) {
    publisher->wait_idle(kFlushPatience);
  }
}

ChannelPublisher::ChannelPublisher(std::string unix_socket_path)
    : _path(std::move(unix_socket_path)) {
  platform::register_fork_guarded(_mutex);
  _thread = std::thread(&ChannelPublisher::run, this);
}

void ChannelPublisher::push(std::string_view line) {
  {
    std::lock_guard lock(_mutex);
    if (_lines.size() >= kCapacity) {
      _lines.pop_front();
      ++_dropped;
    }
    _lines.emplace_back(line);
  }
  _queued.set();
}

bool ChannelPublisher::idle() {
  std::lock_guard lock(_mutex);
  return _lines.empty() && !_busy;
}

bool ChannelPublisher::wait_idle(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (idle()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    const platform::ForkQuiet quiet;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChannelPublisher::run() {
  platform::ForkCountedThread::begin_in_thread();
  platform::name_this_thread("log-publisher");
  std::deque<std::string> batch;
  for (;;) {
    _queued.wait();
    {
      const platform::ForkQuiet quiet;
      std::this_thread::sleep_for(kGather);
    }
    _queued.clear();
    std::size_t dropped = 0;
    {
      std::lock_guard lock(_mutex);
      batch.swap(_lines);
      dropped = _dropped;
      _dropped = 0;
      _busy = !batch.empty();
    }
    if (dropped > 0) {
      LogHandler::instance()
          .get_logger("RedisPublisherHandler")
          .warning("Dropped " + std::to_string(dropped) + " lines of the '" +
                   std::string(REDIS_CHANNEL) + "' channel: its queue was full");
    }
    publish(batch);
    batch.clear();
    std::lock_guard lock(_mutex);
    _busy = false;
  }
}

void ChannelPublisher::publish(std::deque<std::string>& batch) {
  redis_utils::Pipeline exchange(redis_utils::RedisInterface(_path).client().pool(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    exchange.command({"PUBLISH", REDIS_CHANNEL, batch[i]});
    if (exchange.size() == kBatch || i + 1 == batch.size()) {
      try {
        exchange.execute();
      } catch (const dcf::ConnectionError&) {
        // the live stream is best effort: the server is down or restarting
      } catch (const std::exception&) {
        // an error reply costs the lines of that exchange only
      }
    }
  }
}

}  // namespace dcf::log
