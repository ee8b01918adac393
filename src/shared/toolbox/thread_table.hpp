#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dcf::toolbox {

// A worker thread as its owner starts, stops and waits for it. stop() only asks and returns at
// once; calling it again, or before start or after the end, does no harm. join() is called only
// after start().
class WorkerThread {
 public:
  virtual ~WorkerThread() = default;
  // The class name that log lines show.
  virtual const std::string& type_name() const = 0;
  virtual void start() = 0;
  // Whether the worker has a stop of its own; one that has none ends on its owner's stop event.
  virtual bool has_stop() const { return true; }
  virtual void stop() = 0;
  virtual bool is_alive() const = 0;
  virtual void join() = 0;
  // Has `ended` called on the worker's thread once its work has ended (is_alive() is false by
  // then), so that an owner waiting for it is woken. Called before start(); false when the
  // worker cannot tell, and its owner has to look again from time to time.
  virtual bool notify_end(std::function<void()> ended) {
    (void)ended;
    return false;
  }
};

// A worker thread built on the stoppable thread base (toolbox::StopEventThread). A worker that
// waits on its owner's shared stop event can be entered without a stop of its own. Whatever was
// started is stopped and joined when the worker is dropped.
template <typename T>
class StopEventWorker final : public WorkerThread {
 public:
  explicit StopEventWorker(std::unique_ptr<T> thread, bool has_stop = true)
      : _thread(std::move(thread)), _has_stop(has_stop) {}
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
  bool has_stop() const override { return _has_stop; }
  void stop() override { _thread->stop(); }
  bool is_alive() const override { return _thread->is_alive(); }
  void join() override { _thread->join(); }
  bool notify_end(std::function<void()> ended) override {
    _thread->set_end_notice(std::move(ended));
    return true;
  }
  T& get() { return *_thread; }

 private:
  std::unique_ptr<T> _thread;
  bool _has_stop;
  bool _started = false;
};

template <typename T, typename... Args>
std::unique_ptr<WorkerThread> make_worker(Args&&... args) {
  return std::make_unique<StopEventWorker<T>>(std::make_unique<T>(std::forward<Args>(args)...));
}

// One entry of a thread table. A stop asked for before the thread started is repeated as soon
// as it starts, so that a thread which sets up its work only when it runs still sees it.
struct ThreadEntry {
  std::string name;
  std::unique_ptr<WorkerThread> thread;
  bool started = false;
  bool stop_requested = false;
};

// Name to worker, in the order of insertion, which every walk follows. Nothing is ever removed.
class ThreadTable {
 public:
  void add(std::string name, std::unique_ptr<WorkerThread> thread) {
    _entries.push_back({std::move(name), std::move(thread)});
  }
  // Builds a T on the stoppable thread base under `name` and gives it back; `has_stop` as for
  // StopEventWorker.
  template <typename T, typename... Args>
  T& emplace(std::string name, bool has_stop, Args&&... args) {
    auto worker = std::make_unique<StopEventWorker<T>>(
        std::make_unique<T>(std::forward<Args>(args)...), has_stop);
    T& thread = worker->get();
    add(std::move(name), std::move(worker));
    return thread;
  }
  std::vector<ThreadEntry>& entries() { return _entries; }
  // The entry of that name, or nullptr.
  ThreadEntry* find(std::string_view name) {
    for (ThreadEntry& entry : _entries) {
      if (entry.name == name) {
        return &entry;
      }
    }
    return nullptr;
  }

 private:
  std::vector<ThreadEntry> _entries;
};

}  // namespace dcf::toolbox
