#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fork_gate.hpp"
#include "toolbox/event.hpp"

namespace dcf::log {

// The one thread of a process that publishes lines on the "logs" channel of one server, in the
// order they were queued, so that no caller ever waits on Redis. The queue is bounded: when it is
// full the oldest line is dropped, and the publisher logs once how many were dropped when it gets
// to the lines again. A server that cannot be reached costs the lines, nothing else.
class ChannelPublisher {
 public:
  static constexpr std::size_t kCapacity = 1000;  // lines waiting at most
  static constexpr std::size_t kBatch = 100;      // lines sent in one exchange
  // After the first line of a quiet spell, the lines a pass logs right after it join its
  // exchange: a loop that logs a few lines each pass costs one exchange, not one per line.
  static constexpr std::chrono::milliseconds kGather{10};
  // How long a process that ends waits for its last lines to go out: a server that answers takes
  // them in far less, and a stalled one does not hold the end of the process.
  static constexpr std::chrono::milliseconds kFlushPatience{200};

  // The publisher of the calling process for that server: made, with its thread, on the first
  // request in each process. Never destroyed (lines may come until the process ends).
  static ChannelPublisher& of(const std::string& unix_socket_path);

  // Waits (at most kFlushPatience) until the calling process's publisher for that server, if it
  // has one, has handed every queued line to the server.
  static void flush(const std::string& unix_socket_path);

  // Queues a copy of the line; never waits for the server.
  void push(std::string_view line);
  // Whether every queued line has been handed to the server.
  bool idle();
  // Waits at most `patience` until idle(); whether it became so.
  bool wait_idle(std::chrono::milliseconds patience);

 private:
  explicit ChannelPublisher(std::string unix_socket_path);
  void run();
  void publish(std::deque<std::string>& batch);

  const std::string _path;
  std::mutex _mutex;  // guards the three below; fork-guarded
  std::deque<std::string> _lines;
  std::size_t _dropped = 0;
  bool _busy = false;  // a batch is being published
  toolbox::Event _queued;
  platform::ForkCountedThread _fork_count;  // the thread is never joined
  std::thread _thread;                      // runs for the life of the process
};

}  // namespace dcf::log
