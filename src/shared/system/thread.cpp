#include "system/thread.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dcf::system {

namespace asio = boost::asio;

namespace {

// Keeps a task's pause timer in the list that a stop cancels, while the task runs.
class TimerEntry {
 public:
  TimerEntry(std::vector<asio::steady_timer*>& timers, asio::steady_timer& timer)
      : _timers(timers), _timer(&timer) {
    _timers.push_back(_timer);
  }
  ~TimerEntry() { std::erase(_timers, _timer); }
  TimerEntry(const TimerEntry&) = delete;
  TimerEntry& operator=(const TimerEntry&) = delete;

 private:
  std::vector<asio::steady_timer*>& _timers;
  asio::steady_timer* _timer;
};

// The time-zone set-up's settings with the thread's stop, which ends a system tool it waits on.
TimezoneSetterOptions with_stop(TimezoneSetterOptions options, const toolbox::Event& stop) {
  options.stop = &stop;
  return options;
}

// An error that escapes a task ends the loop's run with it.
void rethrow(std::exception_ptr error) {
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace

SystemThread::SystemThread(SystemThreadOptions options)
    : toolbox::StopEventThread("SystemThread"),
      _options(options),
      _system(System::instance()),
      _reboot(Reboot::instance()),
      _fetcher(with_stop(options.timezone, _stop_event)) {
  _fetcher.set_change_handler([this] {
    std::lock_guard guard(_mutex);
    if (_io != nullptr && !_stop_requested) {
      asio::post(*_io, [this] {
        if (!_stopping) {
          start_timezone_run();
        }
      });
    }
  });
  _fetcher.set_timezone_change_callback();
}

SystemThread::~SystemThread() {
  _fetcher.set_change_handler([] {});  // later notices find nothing to hand over
  if (is_alive()) {
    stop();
  }
  try {
    join();
  } catch (const std::exception&) {
    // never started
  }
}

void SystemThread::stop() {
  _log.info("Cancelling system async tasks ...");
  // Ends at once a system tool that a task waits on; the loop ends the tasks at their pauses.
  _stop_event.set();
  std::lock_guard guard(_mutex);
  _stop_requested = true;
  if (_io != nullptr) {
    asio::post(*_io, [this] { cancel_tasks(); });
  }
}

void SystemThread::cancel_tasks() {
  _stopping = true;
  for (asio::steady_timer* timer : _timers) {
    timer->cancel();
  }
  for (asio::cancellation_signal& run : _timezone_runs) {
    run.emit(asio::cancellation_type::terminal);
  }
}

void SystemThread::start_timezone_run() {
  if (!_timezone_runs.empty()) {
    _timezone_runs.back().emit(asio::cancellation_type::terminal);
  }
  const auto run = _timezone_runs.emplace(_timezone_runs.end());
  asio::co_spawn(_io->get_executor(), _fetcher.configure_system_timezone(),
                 asio::bind_cancellation_slot(run->slot(), [this, run](std::exception_ptr error) {
                   try {
                     rethrow(error);
                   } catch (const boost::system::system_error& e) {
                     if (e.code() != asio::error::operation_aborted) {
                       _log.exception("Unexpected exception running configure_system_timezone. ");
                     }
                   } catch (...) {
                     _log.exception("Unexpected exception running configure_system_timezone. ");
                   }
                   // The coroutine may still use its slot until this handler returns.
                   asio::post(_io->get_executor(), [this, run] { _timezone_runs.erase(run); });
                 }));
}

void SystemThread::run() {
  _log.critical("Running SystemThread thread");
  asio::io_context io;
  {
    std::lock_guard guard(_mutex);
    _io = &io;
    if (_stop_requested) {
      asio::post(io, [this] { cancel_tasks(); });
    }
  }
  asio::co_spawn(
      io,
      periodic_task("check_reboot_task", 30, "check_reboot", [this] { _reboot.check_reboot(); }),
      rethrow);
  asio::co_spawn(io, kernel_error_task(), rethrow);
  asio::co_spawn(io,
                 periodic_task("check_cpu_temperature", 100, "check_cpu_temperature",
                               [this] { _system.check_cpu_temperature(); }),
                 rethrow);
  asio::co_spawn(io,
                 periodic_task("check_reverse_tunnel", 100, "check_reverse_tunnel",
                               [this] { _system.check_ssh_tunnel(&_stop_event); }),
                 rethrow);
  asio::post(io, [this] {
    if (!_stopping) {
      start_timezone_run();
    }
  });
  try {
    io.run();
  } catch (...) {
    std::lock_guard guard(_mutex);
    _io = nullptr;
    throw;
  }
  {
    std::lock_guard guard(_mutex);
    _io = nullptr;
  }
  if (_stopping) {
    _log.warning("Async tasks cancelled");
  }
  _log.critical("Stopping SystemThread thread");
}

void SystemThread::guarded(std::string_view what, const Work& work) noexcept {
  try {
    work();
  } catch (const toolbox::CommandStopped&) {
    // the thread is stopping: the tool it waited on was ended
  } catch (...) {
    _log.exception("Unexpected exception running " + std::string(what) + ". ");
  }
}

asio::awaitable<bool> SystemThread::pause(asio::steady_timer& timer, std::string_view key) {
  if (_stopping) {
    co_return false;
  }
  const auto entry = std::find_if(_task_sleep_int.begin(), _task_sleep_int.end(),
                                  [&](const Pause& p) { return p.key == key; });
  timer.expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(_options.second * entry->seconds));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return !_stopping;
}

asio::awaitable<void> SystemThread::periodic_task(std::string name, int timeout,
                                                  std::string_view key, Work work) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TimerEntry entry(_timers, timer);
  if (_stopping) {
    co_return;
  }
  guarded("add_task " + name, [&] { _monitor.add_task(name, timeout); });
  do {
    guarded(key, work);
    _monitor.keepalive(name);
  } while (co_await pause(timer, key));
}

asio::awaitable<void> SystemThread::kernel_error_task() {
  static constexpr const char* NAME = "check_kernel_error_task";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TimerEntry entry(_timers, timer);
  if (_stopping) {
    co_return;
  }
  guarded(std::string("add_task ") + NAME, [&] { _monitor.add_task(NAME, 100); });
  do {
    bool found = false;
    guarded("check_kernel_error", [&] { found = _system.check_kernel_error(&_stop_event); });
    if (found) {
      guarded(std::string("remove_task ") + NAME, [&] { _monitor.remove_task(NAME); });
      co_return;
    }
    _monitor.keepalive(NAME);
  } while (co_await pause(timer, "check_kernel_error"));
}

}  // namespace dcf::system
