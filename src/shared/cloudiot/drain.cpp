// The drain loops of CloudIoTHandler: the persistent backlogs and the one-shot channels.
#include <exception>
#include <string>

#include "cloudiot/backlog.hpp"
#include "cloudiot/cancellation.hpp"
#include "cloudiot/command/command_base.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/one_shot_handler.hpp"

namespace dcf::cloudiot {

namespace asio = boost::asio;

// What tells the twin loops apart.
struct CloudIoTHandler::DrainLoop {
  const char* name;  // task-monitor entry and the loop's own name
  const char* start_line;
  const char* words;  // between the connector id and the error text
  asio::awaitable<void> (CloudIoTHandler::*step)(int conn_id);
};

namespace {

constexpr int DRAIN_TIMEOUT_S = 60;
constexpr const char* DISCONNECTED = "Can't send IoT command since cloud is disconnected";

}  // namespace

asio::awaitable<void> CloudIoTHandler::process_backlog() {
  static const DrainLoop LOOP{"process_backlog", "Running process_backlog ...", " backlog. ",
                              &CloudIoTHandler::_process_connector_backlog};
  co_await drain(LOOP);
}

asio::awaitable<void> CloudIoTHandler::process_one_shot_commands() {
  static const DrainLoop LOOP{"process_one_shot_commands", "Running process_one_shot_commands ...",
                              " 1-shot commands. ",
                              &CloudIoTHandler::_process_connector_one_shot_commands};
  co_await drain(LOOP);
}

asio::awaitable<void> CloudIoTHandler::drain(const DrainLoop& loop) {
  _logger.info(loop.start_line);
  bool registered = false;
  while (true) {
    bool capped = false;
    try {
      // Registered once; a registration that failed (the volatile server away) is tried again
      // at the next pass.
      if (!registered) {
        _monitor.add_task(loop.name, DRAIN_TIMEOUT_S);
        registered = true;
      }
      for (int conn_id = 0; conn_id < _n_conns; ++conn_id) {
        if (_max_messages && _messages_sent >= *_max_messages) {
          _logger.warning("Message cap reached. No more messages will be sent.");
          capped = true;
          break;
        }
        bool completed = false;
        try {
          auto step = (this->*loop.step)(conn_id);
          co_await std::move(step);
          completed = true;
        } catch (const std::exception& e) {
          if (is_cancellation(e)) {
            throw;
          }
          _logger.exception("Unexpected exception occurred processing connector " +
                            std::to_string(conn_id) + loop.words + e.what());
        }
        if (completed) {
          _monitor.keepalive(loop.name);
        }
      }
    } catch (const std::exception& e) {
      if (is_cancellation(e)) {
        throw;
      }
      _logger.exception(std::string("Unexpected exception in ") + loop.name + ": " + e.what());
    }
    if (capped) {
      co_return;
    }
    try {
      const auto drain_pause = settings().drain_pause;
      co_await pause(drain_pause);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) {
        throw;
      }
      _logger.exception(std::string("Unexpected exception in ") + loop.name + ": " + e.what());
    }
  }
}

asio::awaitable<void> CloudIoTHandler::_process_connector_backlog(int conn_id) {
  _logger.debug("Running _process_connector_backlog conn_id: " + std::to_string(conn_id) + " ...");
  if (!get_device_client(conn_id).connected()) {
    _logger.warning(DISCONNECTED);
    co_return;
  }
  std::unique_ptr<command::CommandBase> command = _backlog.read(conn_id);
  if (!command) {
    _logger.debug("There are no commands to process");
    co_return;
  }
  auto sending = command->send(conn_id);
  const bool sent = co_await std::move(sending);
  if (sent) {
    count_sent();
  }
  _backlog.delete_(conn_id);
}

asio::awaitable<void> CloudIoTHandler::_process_connector_one_shot_commands(int conn_id) {
  _logger.debug("Running _process_connector_one_shot_commands conn_id: " + std::to_string(conn_id) +
                " ...");
  auto reading = _one_shot_handler.read(conn_id);
  std::unique_ptr<command::CommandBase> command = co_await std::move(reading);
  if (!command) {
    _logger.debug("There are no one shot commands to process");
    co_return;
  }
  if (!get_device_client(conn_id).connected()) {
    _logger.warning(DISCONNECTED);
    co_return;
  }
  auto sending = command->send(conn_id);
  const bool sent = co_await std::move(sending);
  if (sent) {
    count_sent();
  }
}

}  // namespace dcf::cloudiot
