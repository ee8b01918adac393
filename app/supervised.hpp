#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/child_process.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::app {

// A worker thread of the supervisor, as the supervisor starts, stops and waits for it. stop()
// only asks and returns at once; calling it again, or before start or after the end, does no
// harm. join() is called only after start().
class WorkerThread {
 public:
  virtual ~WorkerThread() = default;
  // The class name that log lines show.
  virtual const std::string& type_name() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_alive() const = 0;
  virtual void join() = 0;
};

// A worker thread built on the stoppable thread base.
template <typename T>
class StopEventWorker final : public WorkerThread {
 public:
  explicit StopEventWorker(std::unique_ptr<T> thread) : _thread(std::move(thread)) {}
  ~StopEventWorker() override {
    if (_started) {
      if (_thread->is_alive()) {
        _thread->stop();
      }
      _thread->join();
    }
  }
  const std::string& type_name() const override { return _thread->class_name(); }
  void start() override {
    _thread->start();
    _started = true;
  }
  void stop() override { _thread->stop(); }
  bool is_alive() const override { return _thread->is_alive(); }
  void join() override { _thread->join(); }

 private:
  std::unique_ptr<T> _thread;
  bool _started = false;
};

template <typename T, typename... Args>
std::unique_ptr<WorkerThread> make_worker(Args&&... args) {
  return std::make_unique<StopEventWorker<T>>(std::make_unique<T>(std::forward<Args>(args)...));
}

// One entry of the thread table. A stop asked for before the thread started is repeated as soon
// as it starts, so that a thread which sets up its work only when it runs still sees it.
struct ThreadEntry {
  std::string name;
  std::unique_ptr<WorkerThread> thread;
  bool started = false;
  bool stop_requested = false;
};

// The two tables: name to entry, in the order of insertion, which every walk follows. Nothing
// is ever removed.
class ThreadTable {
 public:
  void add(std::string name, std::unique_ptr<WorkerThread> thread) {
    _entries.push_back({std::move(name), std::move(thread)});
  }
  std::vector<ThreadEntry>& entries() { return _entries; }

 private:
  std::vector<ThreadEntry> _entries;
};

class ProcessTable {
 public:
  void add(std::string name, std::unique_ptr<log::ChildProcess> process) {
    _entries.emplace_back(std::move(name), std::move(process));
  }
  // The entry of that name, or nullptr.
  log::ChildProcess* find(const std::string& name) const {
    for (const auto& [entry_name, process] : _entries) {
      if (entry_name == name) {
        return process.get();
      }
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::unique_ptr<log::ChildProcess>>>& entries() {
    return _entries;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<log::ChildProcess>>> _entries;
};

}  // namespace dcf::app
