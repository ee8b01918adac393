#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "bluetooth/dbus/connection.hpp"

namespace dcf::bluetooth::dbus {

// Serves one connection on the thread that calls run(): incoming calls, replies to asynchronous
// calls and signals, one at a time, and tasks posted from other threads. quit() and post() are
// safe from any thread and never touch the connection: they wake the loop through an eventfd.
class MainLoop {
 public:
  explicit MainLoop(Connection& connection);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Serves until quit() is asked, then returns. A quit asked while no run() is serving ends the
  // next run() at once; each run() takes one quit request. Throws dcf::ConnectionError when the
  // connection is lost.
  void run();
  // Asks the running (or next) run() to return.
  void quit();
  // Runs `task` on the loop's thread, in the order posted, while run() serves; tasks posted
  // before a quit() still run before run() returns. Tasks still queued when the loop is destroyed
  // are dropped.
  void post(std::function<void()> task);

 private:
  void run_tasks();
  void wait();

  Connection& _connection;
  int _wake_fd;
  std::atomic<bool> _quit{false};
  std::mutex _tasks_mutex;  // guards _tasks
  std::deque<std::function<void()>> _tasks;
};

}  // namespace dcf::bluetooth::dbus
