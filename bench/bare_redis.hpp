#pragma once

#include <hiredis/hiredis.h>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures/redis_pair.hpp"

namespace dcf::bench {

// The bare request and answer exchange over the volatile server of the Redis pair, written with
// hiredis alone: what the command clients' benchmarks weigh themselves against.

inline redisContext* bare_connect() {
  return redisConnectUnix(dcf::testing::RedisPair::get().volatile_socket().c_str());
}

// One command of up to eight words; its reply is dropped.
inline void bare_command(redisContext* ctx, std::initializer_list<std::string_view> args) {
  constexpr size_t MAX_WORDS = 8;
  if (args.size() > MAX_WORDS) {
    throw std::length_error("bare_command takes at most 8 words");
  }
  const char* argv[MAX_WORDS];
  size_t lens[MAX_WORDS];
  size_t n = 0;
  for (std::string_view a : args) {
    argv[n] = a.data();
    lens[n++] = a.size();
  }
  freeReplyObject(redisCommandArgv(ctx, static_cast<int>(n), argv, lens));
}

// The keys that match `pattern` (KEYS).
inline std::vector<std::string> bare_keys(redisContext* ctx, const char* pattern) {
  std::vector<std::string> keys;
  auto* listed = static_cast<redisReply*>(redisCommand(ctx, "KEYS %s", pattern));
  for (size_t i = 0; listed != nullptr && i < listed->elements; ++i) {
    keys.emplace_back(listed->element[i]->str, listed->element[i]->len);
  }
  freeReplyObject(listed);
  return keys;
}

// One bare exchange: `sub` subscribes to `channel`, `pub` publishes it as the request on
// "bench_req", `sub` reads the answer and unsubscribes.
inline void bare_round_trip(redisContext* sub, redisContext* pub, const std::string& channel) {
  bare_command(sub, {"SUBSCRIBE", channel});
  bare_command(pub, {"PUBLISH", "bench_req", channel});
  void* reply = nullptr;
  redisGetReply(sub, &reply);
  freeReplyObject(reply);
  bare_command(sub, {"UNSUBSCRIBE", channel});
}

// Answers every message on "bench_req" (its text: the answer channel) with one publish of
// `answer`, on a subscription and a publishing context of its own.
class BareResponder {
 public:
  explicit BareResponder(std::string answer)
      : _answer(std::move(answer)), _sub(bare_connect()), _pub(bare_connect()) {
    bare_command(_sub, {"SUBSCRIBE", "bench_req"});
    _thread = std::thread([this] {
      for (;;) {
        void* raw = nullptr;
        if (redisGetReply(_sub, &raw) != REDIS_OK) {
          return;
        }
        auto* reply = static_cast<redisReply*>(raw);
        const std::string channel(reply->element[2]->str, reply->element[2]->len);
        freeReplyObject(reply);
        if (channel == "stop") {
          return;
        }
        bare_command(_pub, {"PUBLISH", channel, _answer});
      }
    });
  }
  ~BareResponder() {
    redisContext* ctx = bare_connect();
    bare_command(ctx, {"PUBLISH", "bench_req", "stop"});
    redisFree(ctx);
    _thread.join();
    redisFree(_sub);
    redisFree(_pub);
  }
  BareResponder(const BareResponder&) = delete;
  BareResponder& operator=(const BareResponder&) = delete;

 private:
  const std::string _answer;
  redisContext* _sub;
  redisContext* _pub;
  std::thread _thread;
};

}  // namespace dcf::bench
