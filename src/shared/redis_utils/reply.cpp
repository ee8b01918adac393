#include "redis_utils/reply.hpp"

#include <cerrno>
#include <cstring>

#include "redis_utils/errors.hpp"
#include "toolbox/errors.hpp"

namespace dcf::redis_utils {

bool timed_out(const redisContext* ctx) {
  // A socket time-out and the reply deadline both leave EAGAIN's text.
  return ctx->err == REDIS_ERR_IO && std::strcmp(ctx->errstr, std::strerror(EAGAIN)) == 0;
}

void throw_timeout() {
  // A server that does not answer in time is as good as gone to the caller.
  throw dcf::ConnectionError("Timeout reading from socket");
}

void throw_context_error(const redisContext* ctx) {
  if (timed_out(ctx)) {
    throw_timeout();
  }
  if (ctx->err == REDIS_ERR_IO) {
    throw dcf::ConnectionError(std::string("Error while reading from socket: ") + ctx->errstr);
  }
  if (ctx->err == REDIS_ERR_EOF) {
    throw dcf::ConnectionError("Connection closed by server.");
  }
  throw RedisError(ctx->errstr);
}

void check_reply(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) {
    throw ResponseError(std::string(r->str, r->len));
  }
}

toolbox::Json reply_to_json(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return toolbox::Json(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS: {
      std::string_view text(r->str, r->len);
      if (text == "OK") {
        return toolbox::Json(true);
      }
      return toolbox::Json(std::string(text));
    }
    case REDIS_REPLY_INTEGER:
      return toolbox::Json(static_cast<int64_t>(r->integer));
    case REDIS_REPLY_ARRAY: {
      toolbox::Json list = toolbox::Json::array();
      for (size_t i = 0; i < r->elements; ++i) {
        list.push_back(reply_to_json(r->element[i]));
      }
      return list;
    }
    case REDIS_REPLY_ERROR:
      throw ResponseError(std::string(r->str, r->len));
    default:
      return toolbox::Json(nullptr);
  }
}

std::optional<std::string> reply_text(const redisReply* r) {
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) {
    return std::string(r->str, r->len);
  }
  if (r->type == REDIS_REPLY_INTEGER) {
    return std::to_string(r->integer);
  }
  return std::nullopt;
}

std::vector<std::string> reply_texts(const redisReply* r) {
  std::vector<std::string> out;
  if (r->type != REDIS_REPLY_ARRAY) {
    return out;
  }
  out.reserve(r->elements);
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    out.emplace_back(e->str != nullptr ? std::string(e->str, e->len) : std::string());
  }
  return out;
}

}  // namespace dcf::redis_utils
