#include "redis_utils/pipeline.hpp"

#include <hiredis/hiredis.h>

#include <charconv>

#include "redis_utils/errors.hpp"
#include "redis_utils/reply.hpp"

namespace dcf::redis_utils {
namespace {

void append_count(std::string& out, char kind, size_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), n);
  out.push_back(kind);
  out.append(buf, res.ptr);
  out.append("\r\n");
}

void append_command(std::string& out, std::span<const std::string_view> args) {
  append_count(out, '*', args.size());
  for (std::string_view a : args) {
    append_count(out, '$', a.size());
    out.append(a);
    out.append("\r\n");
  }
}

toolbox::Json pairs_to_mapping(const redisReply* r) {
  toolbox::Json out = toolbox::Json::object();
  for (size_t i = 0; i + 1 < r->elements; i += 2) {
    out[std::string(r->element[i]->str, r->element[i]->len)] =
        std::string(r->element[i + 1]->str, r->element[i + 1]->len);
  }
  return out;
}

}  // namespace

Pipeline& Pipeline::command(std::span<const std::string_view> args) {
  Queued q{{}, false};
  append_command(q.wire, args);
  _commands.push_back(std::move(q));
  return *this;
}

Pipeline& Pipeline::hgetall(std::string_view name) {
  command({"HGETALL", name});
  _commands.back().as_mapping = true;
  return *this;
}

std::vector<toolbox::Json> Pipeline::execute() {
  std::vector<Queued> queued = std::move(_commands);
  _commands.clear();
  if (queued.empty()) {
    return {};
  }
  std::string wire;
  if (_transaction) {
    append_command(wire, std::initializer_list<std::string_view>{"MULTI"});
  }
  for (const Queued& q : queued) {
    wire += q.wire;
  }
  if (_transaction) {
    append_command(wire, std::initializer_list<std::string_view>{"EXEC"});
  }

  if (_pool->stalled()) {
    throw_timeout();
  }
  ConnectionPool::Lease conn = _pool->acquire();
  if (::redisAppendFormattedCommand(conn.get(), wire.data(), wire.size()) != REDIS_OK) {
    throw_context_error(conn.get());
  }
  // Every reply is read, also after an error, so that the connection stays in step.
  const size_t expected = queued.size() + (_transaction ? 2 : 0);
  std::vector<ReplyPtr> replies;
  replies.reserve(expected);
  for (size_t i = 0; i < expected; ++i) {
    void* raw = nullptr;
    if (get_reply(conn.get(), &raw) != REDIS_OK || raw == nullptr) {
      if (timed_out(conn.get())) {
        _pool->mark_stalled();
      }
      throw_context_error(conn.get());
    }
    replies.emplace_back(static_cast<redisReply*>(raw));
  }

  std::vector<const redisReply*> results;
  results.reserve(queued.size());
  if (_transaction) {
    // MULTI, one QUEUED (or a refusal) per command, then EXEC with the results.
    for (size_t i = 1; i + 1 < replies.size(); ++i) {
      check_reply(replies[i].get());
    }
    const redisReply* exec = replies.back().get();
    check_reply(exec);
    if (exec->type != REDIS_REPLY_ARRAY) {
      throw RedisError("Transaction discarded");
    }
    for (size_t i = 0; i < exec->elements; ++i) {
      results.push_back(exec->element[i]);
    }
  } else {
    for (const ReplyPtr& r : replies) {
      results.push_back(r.get());
    }
  }
  for (const redisReply* r : results) {
    check_reply(r);
  }
  std::vector<toolbox::Json> out;
  out.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    out.push_back(queued[i].as_mapping && results[i]->type == REDIS_REPLY_ARRAY
                      ? pairs_to_mapping(results[i])
                      : reply_to_json(results[i]));
  }
  return out;
}

}  // namespace dcf::redis_utils
