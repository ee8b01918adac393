#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::redis_utils {

struct ReplyDeleter {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Throws the error that a failed exchange on `ctx` stands for (dcf::ConnectionError, also for a
// socket time-out, or RedisError).
[[noreturn]] void throw_context_error(const redisContext* ctx);
// Whether the exchange on `ctx` failed because the server did not answer in time.
bool timed_out(const redisContext* ctx);
// What a command gets from a server that did not answer in time.
[[noreturn]] void throw_timeout();

// Throws ResponseError when the reply is an error reply.
void check_reply(const redisReply* r);

// The reply as a value: text for strings, integers, null for nil, true for the status OK (other
// status texts as text), arrays as lists.
toolbox::Json reply_to_json(const redisReply* r);

// Text of a string or status reply; nullopt for nil.
std::optional<std::string> reply_text(const redisReply* r);
std::vector<std::string> reply_texts(const redisReply* r);

}  // namespace dcf::redis_utils
