#include "cloudiot/thread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloudiot/cancellation.hpp"
#include "cloudiot/handler.hpp"
#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"

namespace dcf::cloudiot {

namespace asio = boost::asio;

namespace {

constexpr const char* TASK_START_CLOUD = "task_start_cloud";

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return cloudiot::is_cancellation(e);
  } catch (...) {
    return false;
  }
}

std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return current_error_text();
  }
}

}  // namespace

CloudThread::CloudThread()
    : StopEventThread("CloudThread"),
      _logger(log::LogHandler::instance().get_logger("CloudThread")),
      _cloud_iot_handler(CloudIoTHandler::instance()) {}

CloudThread::~CloudThread() {
  if (is_alive()) {
    stop();
  }
  try {
    join();
  } catch (const std::exception&) {
    // never started
  }
}

void CloudThread::stop() {
  _logger.info("Cancelling cloud async tasks ...");
  // A command that waits (a download, a card window) gives up now, not once the tasks are done.
  MethodWorker::request_stop();
  std::lock_guard guard(_mutex);
  _stop_requested = true;
  if (_io != nullptr) {
    asio::post(*_io, [this] { cancel_tasks(); });
  }
}

void CloudThread::cancel_tasks() {
  _cancelling = true;
  for (Task& task : _tasks) {
    if (!task.ended) {
      task.cancel.emit(asio::cancellation_type::terminal);
    }
  }
}

void CloudThread::spawn(std::string name, asio::awaitable<void> (CloudThread::*task)()) {
  Task& entry = _tasks.emplace_back();
  entry.name = std::move(name);
  asio::co_spawn(
      *_io, (this->*task)(),
      asio::bind_cancellation_slot(entry.cancel.slot(), [this, &entry](std::exception_ptr error) {
        entry.ended = true;
        entry.error = error;
        _task_ended->cancel();
      }));
}

asio::awaitable<void> CloudThread::wait_for_task_end() {
  _task_ended->expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code woken;
  co_await _task_ended->async_wait(asio::redirect_error(asio::use_awaitable, woken));
}

void CloudThread::run() {
  _logger.critical("Running CloudThread thread");
  asio::io_context io;
  _task_ended.emplace(io);
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [this, &io, &failure]() -> asio::awaitable<void> {
        try {
          co_await _run_tasks();
        } catch (...) {
          failure = std::current_exception();
        }
        co_await _cleanup();
        // Nothing of the link is left to serve; what a dropped client left queued is dropped.
        io.stop();
      },
      asio::detached);
  {
    std::lock_guard guard(_mutex);
    _io = &io;
  }
  io.run();
  {
    std::lock_guard guard(_mutex);
    _io = nullptr;
  }
  _tasks.clear();
  _task_ended.reset();
  if (failure) {
    std::rethrow_exception(failure);
  }
  _logger.critical("Stopping CloudThread thread");
}

asio::awaitable<void> CloudThread::_run_tasks() {
  // The device clients exist only while the thread runs, on its loop.
  _cloud_iot_handler.open_link(co_await asio::this_coro::executor);
  spawn("_task_start_cloud", &CloudThread::_task_start_cloud);
  spawn("_task_process_iot_backlog", &CloudThread::_task_process_iot_backlog);
  spawn("_task_process_one_shot", &CloudThread::_task_process_one_shot);
  {
    std::lock_guard guard(_mutex);
    if (_stop_requested) {
      cancel_tasks();
    }
  }
  while (true) {
    bool all_returned = true;
    for (const Task& task : _tasks) {
      if (task.ended && task.error) {
        if (is_cancellation(task.error)) {
          _logger.warning("Async tasks cancelled");
          co_return;
        }
        std::rethrow_exception(task.error);
      }
      all_returned = all_returned && task.ended;
    }
    if (all_returned) {
      co_return;
    }
    co_await wait_for_task_end();
  }
}

asio::awaitable<void> CloudThread::_task_start_cloud() {
  bool registered = false;
  bool announced = false;
  const auto unregister = [&] {
    if (registered) {
      try {
        _monitor.remove_task(TASK_START_CLOUD);
      } catch (const std::exception& e) {
        _logger.error(std::string("Could not remove the task monitor entry: ") + e.what());
      }
    }
  };
  while (true) {
    try {
      // Registered once; a registration that failed is tried again after the pause.
      if (!registered) {
        _monitor.add_task(TASK_START_CLOUD, TASK_START_CLOUD_TIMEOUT_S);
        registered = true;
      }
      if (!announced) {
        _logger.info("_task_start_cloud| Connecting to IotHub ...");
        announced = true;
      }
      co_await _cloud_iot_handler.start_cloud();
      _monitor.keepalive(TASK_START_CLOUD);
    } catch (const std::exception& e) {
      if (cloudiot::is_cancellation(e)) {
        unregister();
        throw;
      }
      _logger.exception(std::string("Unexpected exception in _task_start_cloud: ") + e.what());
    }
    try {
      const auto connect_pause = CloudIoTHandler::settings().connect_pause;
      co_await pause(connect_pause);
    } catch (const std::exception& e) {
      if (cloudiot::is_cancellation(e)) {
        unregister();
        throw;
      }
      _logger.exception(std::string("Unexpected exception in _task_start_cloud: ") + e.what());
    }
  }
}

asio::awaitable<void> CloudThread::_task_process_iot_backlog() {
  co_await _cloud_iot_handler.process_backlog();
}

asio::awaitable<void> CloudThread::_task_process_one_shot() {
  co_await _cloud_iot_handler.process_one_shot_commands();
}

asio::awaitable<void> CloudThread::_cleanup() {
  _logger.info("Cleaning up CloudThread tasks and IoT clients ...");
  for (Task& task : _tasks) {
    if (task.ended) {
      continue;
    }
    task.cancel.emit(asio::cancellation_type::terminal);
    while (!task.ended) {
      co_await wait_for_task_end();
    }
    if (task.error && !is_cancellation(task.error)) {
      _logger.error("Task raised during cleanup: " + text_of(task.error));
    }
  }
  std::exception_ptr failure;
  try {
    co_await _cloud_iot_handler.stop_cloud();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _logger.error("Error disconnecting IoT clients: " + text_of(failure));
  }
  _cloud_iot_handler.close_link();
}

}  // namespace dcf::cloudiot
