#include "ocpp16/ocpp_thread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include "log/logger.hpp"
#include "ocpp/cancellation.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/wakeup.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// call below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;

namespace {

using ocpp::is_cancellation;

// BASIC "ocpp" switches the client on as the integer 1, or true.
bool switched_on(const toolbox::Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  return value.is_number() && value.get<double>() == 1.0;
}

std::string text_or_none(const std::optional<std::string>& text) {
  return text ? "'" + *text + "'" : "None";
}

std::string options_text(const OcppThread::Options& options) {
  return "{'redis_persistent_sock': " + text_or_none(options.redis_persistent_sock) +
         ", 'charger_adapter': " + (options.charger_adapter ? "<ChargerAdapter>" : "None") +
         ", 'measurer_adapter': " + (options.measurer_adapter ? "<MeasurerAdapter>" : "None") +
         ", 'charger_data': " +
         (options.charger_data ? "ChargerData(model='" + options.charger_data->model + "')"
                               : "None") +
         "}";
}

// How the tasks of one run end: the first failure or cancellation ends the wait.
struct Ending {
  std::size_t running = 0;
  std::exception_ptr first;
  toolbox::Wakeup changed;
};

}  // namespace

OcppThread::OcppThread(Options options, std::string class_name)
    : StopEventThread(class_name),
      redis_persistent_sock(std::move(options.redis_persistent_sock)),
      charger_adapter(options.charger_adapter),
      measurer_adapter(options.measurer_adapter),
      charger_data(std::move(options.charger_data)),
      _ch(config::ConfigHandler::instance()),
      _ocpp_adapter(OCPPAdapter::instance()) {
  _log.critical(
      "Initializing " + class_name + " thread with args: () and kwargs: " +
      options_text({redis_persistent_sock, charger_adapter, measurer_adapter, charger_data}));
  // The cloud and the app read and write the OCPP keys through the gateway, OCPP on or off; the
  // key store they reach lies on the given server.
  if (redis_persistent_sock) {
    OCPPConfigHandler::configure(*redis_persistent_sock);
  }
  _ocpp_adapter.give_hooks_to(config::ExternalPropertyInterface::instance());
  DiagnosticsUploader::initialize();  // the FTP client's set-up, before the thread starts
}

OcppThread::~OcppThread() {
  _stop_event.set();
  _post_cancellation();
  if (is_alive()) {
    join();  // run() uses the members, which go before the base's own join
  }
}

void OcppThread::stop() {
  _log.warning("Cancelling OCPP async tasks ...");
  _stop_event.set();  // remembered by a thread whose loop does not exist yet
  std::lock_guard lock(_loop_mutex);
  if (_loop) {
    _loop->post([this] { _wind_down(); });
  }
}

void OcppThread::_wind_down() {
  if (std::exchange(_winding_down, true)) {
    return;
  }
  if (!_charge_point) {
    _cancel_running();
    return;
  }
  asio::co_spawn(_charge_point->executor(), _leave(), [this](std::exception_ptr error) {
    if (error && !is_cancellation(error)) {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        _log.exception("close_at_exit| failed");
      }
    }
    _cancel_running();
  });
}

asio::awaitable<void> OcppThread::_leave() {
  try {
    auto closing = _charge_point->core->close_transactions_at_exit(WIND_DOWN);
    co_await std::move(closing);
  } catch (...) {
    if (is_cancellation(std::current_exception())) {
      throw;
    }
    _log.exception("close_transactions_at_exit| failed");
  }
  auto leaving = _charge_point->connection_manager->close_at_exit(CLOSING);
  co_await std::move(leaving);
}

void OcppThread::_post_cancellation() {
  std::lock_guard lock(_loop_mutex);
  if (_loop) {
    _loop->post([this] { _cancel_running(); });
  }
}

void OcppThread::_cancel_running() {
  // A copy: a task's end may run at once and change nothing here, but stay safe.
  const auto running = _running;
  for (const auto& signal : running) {
    signal->emit(asio::cancellation_type::terminal);
  }
}

void OcppThread::run() {
  try {
    _run_client();
  } catch (...) {
    // The client ends here until the next start of the program; the rest of the process goes on.
    const std::string description = log::describe_current_exception();
    std::cerr << "Exception in thread " << name() << ":\n" << description << std::endl;
    _log.error("OCPP client ended: " + description);
  }
}

void OcppThread::_run_client() {
  _log.critical("Running " + class_name() + " thread");
  if (!switched_on(_ch.get_config("BASIC", "ocpp"))) {
    _log.warning("OCPP disabled. Closing thread");
    _log.critical("Stopping " + class_name() + " thread");
    return;
  }

  std::exception_ptr failure;
  {
    auto context = std::make_unique<asio::io_context>(1);
    {
      std::lock_guard lock(_loop_mutex);
      _loop = std::make_shared<OcppLoop>(*context);
    }
    _ocpp_adapter.set_ocpp_event_loop(_loop);

    bool done = false;
    asio::co_spawn(*context, _run_tasks(), [&](std::exception_ptr error) {
      done = true;
      failure = error;
    });
    while (!done && context->run_one() > 0) {
    }

    // The loop closes: nothing is handed to it any more, the tasks left are dropped with it
    // (while the charge point they use still exists), then the charge point goes, and with it
    // every thread the client started.
    {
      std::lock_guard lock(_loop_mutex);
      _loop->close();
      _loop.reset();
    }
    _running.clear();
    // The connection's socket is the loop's: it goes while the loop still exists.
    if (_charge_point) {
      _charge_point->release_connection();
    }
    context.reset();
    _ocpp_adapter.configure_adapter(nullptr);
    _charge_point.reset();
  }

  if (failure) {
    std::rethrow_exception(failure);  // after the loop and the client are gone
  }
  _log.critical("Stopping " + class_name() + " thread");
}

asio::awaitable<void> OcppThread::_run_tasks() {
  if (_stop_event.is_set()) {
    _log.warning("Async tasks cancelled");  // stopped before the loop existed
    co_return;
  }
  if (charger_adapter == nullptr || measurer_adapter == nullptr || !charger_data) {
    throw dcf::ValueError(
        "The OCPP client needs a charger adapter, a measurer adapter and the charger data");
  }
  const auto executor = co_await asio::this_coro::executor;
  _charge_point = std::make_unique<ChargePoint>(executor, redis_persistent_sock.value_or(""),
                                                *charger_adapter, *measurer_adapter, *charger_data);
  _ocpp_adapter.configure_adapter(_charge_point.get());

  // The charge point's tasks are made first and start first; the derived class's keep their
  // place at the head of the list, which is the order of cancellation.
  auto ending = std::make_shared<Ending>();
  auto spawn = [&](const OcppTask& task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    ++ending->running;
    asio::co_spawn(executor, task.make(),
                   asio::bind_cancellation_slot(signal->slot(), [ending](std::exception_ptr e) {
                     --ending->running;
                     if (e && !ending->first) {
                       ending->first = e;
                     }
                     ending->changed.notify();
                   }));
    return signal;
  };
  std::vector<std::shared_ptr<asio::cancellation_signal>> charge_point_signals;
  for (const OcppTask& task : _charge_point->get_async_ocpp_tasks()) {
    charge_point_signals.push_back(spawn(task));
  }
  for (const OcppTask& task : _tasks) {
    _running.push_back(spawn(task));
  }
  _running.insert(_running.end(), charge_point_signals.begin(), charge_point_signals.end());

  while (ending->running > 0 && !ending->first) {
    auto waiting = ending->changed.wait(std::chrono::steady_clock::time_point::max());
    co_await std::move(waiting);
  }
  if (ending->first) {
    if (is_cancellation(ending->first)) {
      _log.warning("Async tasks cancelled");
      co_return;
    }
    std::rethrow_exception(ending->first);
  }
}

}  // namespace dcf::ocpp16
