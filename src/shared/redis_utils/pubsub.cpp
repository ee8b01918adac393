#include "redis_utils/pubsub.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/fork_gate.hpp"
#include "redis_utils/errors.hpp"
#include "redis_utils/listener_thread.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/errors.hpp"

namespace dcf::redis_utils {
namespace {

std::string_view text_of(const redisReply* r) {
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) {
    return {r->str, r->len};
  }
  return {};
}

}  // namespace

PubSub::PubSub(ConnectionPool& pool, PubSubOptions options) : _pool(&pool), _options(options) {}

PubSub::PubSub(PubSub&& other) noexcept
    : _pool(other._pool),
      _options(other._options),
      _ctx(other._ctx),
      _pid(other._pid),
      _channels(std::move(other._channels)) {
  other._ctx = nullptr;
}

PubSub& PubSub::operator=(PubSub&& other) noexcept {
  if (this != &other) {
    close();
    _pool = other._pool;
    _options = other._options;
    _ctx = other._ctx;
    _pid = other._pid;
    _channels = std::move(other._channels);
    other._ctx = nullptr;
  }
  return *this;
}

PubSub::~PubSub() {
  close();
}

void PubSub::close() noexcept {
  // Closing the descriptor ends the server's subscriptions; in a forked child it closes only the
  // child's copy and sends nothing.
  if (_ctx != nullptr) {
    ::redisFree(_ctx);
    _ctx = nullptr;
  }
}

void PubSub::ensure_connected() {
  if (_ctx != nullptr && _pid == current_pid()) {
    return;
  }
  close();
  _ctx = connect_unix(_pool->path());
  _pid = current_pid();
}

void PubSub::send(std::string_view verb, std::string_view channel) {
  ensure_connected();
  const char* argv[2] = {verb.data(), channel.data()};
  const size_t lens[2] = {verb.size(), channel.size()};
  int done = 0;
  if (::redisAppendCommandArgv(_ctx, 2, argv, lens) != REDIS_OK) {
    done = -1;
  }
  while (done == 0) {
    if (::redisBufferWrite(_ctx, &done) != REDIS_OK) {
      done = -1;
    }
  }
  if (done < 0) {
    try {
      throw_context_error(_ctx);
    } catch (...) {
      close();
      throw;
    }
  }
}

void PubSub::subscribe(std::string_view channel) {
  // Recorded first, so that a reconnect subscribes it even when this send fails.
  _channels.emplace(channel);
  send("SUBSCRIBE", channel);
}

void PubSub::unsubscribe(std::string_view channel) {
  auto it = _channels.find(channel);
  if (it != _channels.end()) {
    _channels.erase(it);
  }
  if (_ctx != nullptr) {
    send("UNSUBSCRIBE", channel);
  }
}

int PubSub::fd() const {
  return _ctx != nullptr && _pid == current_pid() ? _ctx->fd : -1;
}

void PubSub::reconnect() {
  close();
  ensure_connected();
  for (const std::string& channel : _channels) {
    send("SUBSCRIBE", channel);
  }
}

std::optional<Message> PubSub::get_message(double timeout_s) {
  using Clock = std::chrono::steady_clock;
  // A listener's stop ends the wait (listener_thread.hpp).
  const int wake = ListenerThread::wake_fd();
  const bool endless = timeout_s < 0;
  if (_ctx == nullptr || _pid != current_pid()) {
    // Nothing subscribed in this process: nothing can arrive.
    if (timeout_s != 0) {
      const platform::ForkQuiet quiet;
      if (wake >= 0) {
        pollfd pfd{wake, POLLIN, 0};
        ::poll(&pfd, 1, endless ? -1 : static_cast<int>(std::ceil(timeout_s * 1000)));
      } else if (!endless) {
        std::this_thread::sleep_for(std::chrono::duration<double>(timeout_s));
      }
    }
    return std::nullopt;
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0));
  void* raw = nullptr;
  while (true) {
    if (::redisGetReplyFromReader(_ctx, &raw) != REDIS_OK) {
      std::string text = std::string("Protocol error: ") + _ctx->errstr;
      close();
      throw dcf::ConnectionError(text);
    }
    if (raw != nullptr) {
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfds[2] = {{_ctx->fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = 0;
    {
      const platform::ForkQuiet quiet;
      rc = ::poll(pfds, wake >= 0 ? 2 : 1, endless ? -1 : static_cast<int>(left > 0 ? left : 0));
    }
    if (rc > 0 && (pfds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
      return std::nullopt;  // the listener was asked to stop
    }
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      close();
      throw dcf::ConnectionError(std::string("Error while reading from socket: ") +
                                 std::strerror(err));
    }
    if (rc == 0) {
      return std::nullopt;
    }
    if (::redisBufferRead(_ctx) != REDIS_OK) {
      try {
        throw_context_error(_ctx);
      } catch (...) {
        close();
        throw;
      }
    }
  }
  ReplyPtr reply(static_cast<redisReply*>(raw));
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_ERROR) {
    throw ResponseError(std::string(r->str, r->len));
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 ||
      r->element[0]->type != REDIS_REPLY_STRING) {
    throw RedisError("Unexpected record on a subscription");
  }
  std::string_view type = text_of(r->element[0]);
  const bool confirmation = type == "subscribe" || type == "unsubscribe";
  if (confirmation && _options.ignore_subscribe_messages) {
    return std::nullopt;
  }
  Message msg;
  msg.type = type;
  msg.channel = text_of(r->element[1]);
  const redisReply* data = r->element[r->elements - 1];
  if (data->type == REDIS_REPLY_INTEGER) {
    msg.data = std::to_string(data->integer);
  } else {
    msg.data = text_of(data);
  }
  return msg;
}

}  // namespace dcf::redis_utils
