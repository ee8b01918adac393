#include "cloudiot/one_shot_handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "cloudiot/command/command_base.hpp"
#include "cloudiot/command/command_table.hpp"
#include "error_reporting/crash_report_request.hpp"
#include "log/log_handler.hpp"
#include "redis_utils/errors.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/n_conns.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto READ_WAIT = std::chrono::seconds(1);
constexpr auto RESUBSCRIBE_FIRST = std::chrono::milliseconds(100);
constexpr auto RESUBSCRIBE_LONGEST = std::chrono::seconds(5);

}  // namespace

// A connector's subscription and what the loop keeps to wait on it.
struct OneShotHandler::Subscription {
  explicit Subscription(redis_utils::PubSub sub, std::string name)
      : pubsub(std::move(sub)), channel(std::move(name)) {}

  redis_utils::PubSub pubsub;
  std::string channel;
  bool lost = false;
  Clock::duration backoff = RESUBSCRIBE_FIRST;
  Clock::time_point next_attempt{};
};

void OneShotHandler::configure(std::string volatile_sock) {
  _volatile_sock = std::move(volatile_sock);
}

std::string OneShotHandler::channel(int conn_id) {
  return error_reporting::CrashReportCommand::one_shot_channel(conn_id);
}

OneShotHandler::OneShotHandler()
    : _logger(log::LogHandler::instance().get_logger("OneShotHandler")), _ri(_volatile_sock) {
  const int n_conns = toolbox::NumConnectors::get();
  for (int conn_id = 0; conn_id < n_conns; ++conn_id) {
    const std::string name = channel(conn_id);
    _one_shot_pubsub.push_back(
        std::make_unique<Subscription>(_ri.subscribe_to_channel(name), name));
  }
}

void OneShotHandler::write(const command::CommandBase& command, int conn_id) {
  _ri.publish(channel(conn_id), toolbox::Json(command.get_arg_dict()));
}

asio::awaitable<bool> OneShotHandler::resubscribe(Subscription& s, Clock::time_point deadline) {
  if (Clock::now() >= s.next_attempt) {
    try {
      s.pubsub.reconnect();
      s.lost = false;
      s.backoff = RESUBSCRIBE_FIRST;
      _logger.info("Subscribed again to channel " + s.channel);
      co_return true;
    } catch (const std::exception& e) {
      s.backoff = std::min<Clock::duration>(s.backoff * 2, RESUBSCRIBE_LONGEST);
      s.next_attempt = Clock::now() + s.backoff;
    }
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_at(std::min(deadline, s.next_attempt));
  co_await pause.async_wait(asio::use_awaitable);
  co_return false;
}

asio::awaitable<std::unique_ptr<command::CommandBase>> OneShotHandler::read(int conn_id) {
  if (conn_id < 0 || static_cast<std::size_t>(conn_id) >= _one_shot_pubsub.size()) {
    throw IndexError("list index out of range");
  }
  Subscription& s = *_one_shot_pubsub[static_cast<std::size_t>(conn_id)];
  const auto executor = co_await asio::this_coro::executor;
  const Clock::time_point deadline = Clock::now() + READ_WAIT;
  // A duplicate of the subscription's descriptor, registered with this loop for readiness only.
  std::unique_ptr<asio::posix::stream_descriptor> watch;
  int watched_fd = -1;
  while (true) {
    if (s.lost) {
      if (!co_await resubscribe(s, deadline) && Clock::now() >= deadline) {
        co_return nullptr;
      }
      continue;
    }
    std::optional<redis_utils::Message> message;
    try {
      // What has arrived, without waiting. The handle drops the subscription's confirmation, and
      // a message that came in the same read lies behind it in the handle's buffer, where the
      // wait below would not see it: a second look takes it.
      message = s.pubsub.get_message(0);
      if (!message) {
        message = s.pubsub.get_message(0);
      }
    } catch (const ConnectionError& e) {
      _logger.warning("Lost connection of channel " + s.channel + ": " + e.what());
      s.lost = true;
      watch.reset();
      watched_fd = -1;
      s.next_attempt = Clock::now() + s.backoff;
      continue;
    } catch (const redis_utils::RedisError& e) {
      _logger.error("Dropped a malformed record on channel " + s.channel + ": " + e.what());
      continue;
    }
    if (message) {
      if (message->type != "message") {
        co_return nullptr;
      }
      co_return rebuild(*message);
    }
    if (Clock::now() >= deadline) {
      co_return nullptr;
    }
    // Nothing yet: wait until the connection has something to read, or the deadline.
    const int fd = s.pubsub.fd();
    if (fd < 0) {
      s.lost = true;
      continue;
    }
    if (!watch || watched_fd != fd) {
      watch = std::make_unique<asio::posix::stream_descriptor>(executor, ::dup(fd));
      watched_fd = fd;
    }
    // The first of the two ends the wait: readiness cancels the timer, the timer the readiness.
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_at(deadline);
    watch->async_wait(asio::posix::stream_descriptor::wait_read,
                      [timer](const boost::system::error_code&) { timer->cancel(); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    watch->cancel();
  }
}

std::unique_ptr<command::CommandBase> OneShotHandler::rebuild(const redis_utils::Message& message) {
  try {
    return command::rebuild_one_shot_record(message.data);
  } catch (const std::exception& e) {
    toolbox::Json printed = toolbox::Json::object();
    printed["type"] = message.type;
    printed["pattern"] = nullptr;
    printed["channel"] = message.channel;
    printed["data"] = message.data;
    _logger.exception("Failed to instantiate command from message: " + toolbox::py_repr(printed) +
                      ". " + e.what());
  }
  return nullptr;
}

}  // namespace dcf::cloudiot
