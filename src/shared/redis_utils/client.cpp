#include "redis_utils/client.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <vector>

namespace dcf::redis_utils {

ReplyPtr Client::command(std::span<const std::string_view> args,
                         std::optional<std::chrono::milliseconds> extra_wait) const {
  constexpr size_t kInline = 16;
  std::array<const char*, kInline> argv_small;
  std::array<size_t, kInline> lens_small;
  std::vector<const char*> argv_big;
  std::vector<size_t> lens_big;
  const char** argv = argv_small.data();
  size_t* lens = lens_small.data();
  if (args.size() > kInline) {
    argv_big.resize(args.size());
    lens_big.resize(args.size());
    argv = argv_big.data();
    lens = lens_big.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  if (_pool->stalled()) {
    throw_timeout();
  }
  ConnectionPool::Lease conn = _pool->acquire();
  void* raw = nullptr;
  if (::redisAppendCommandArgv(conn.get(), static_cast<int>(args.size()), argv, lens) != REDIS_OK ||
      get_reply(conn.get(), &raw, extra_wait) != REDIS_OK) {
    if (timed_out(conn.get())) {
      _pool->mark_stalled();
    }
    throw_context_error(conn.get());
  }
  ReplyPtr reply(static_cast<redisReply*>(raw));
  check_reply(reply.get());
  return reply;
}

toolbox::Json Client::execute_command(std::span<const std::string_view> args) const {
  ReplyPtr reply = command(args);
  return reply_to_json(reply.get());
}

}  // namespace dcf::redis_utils
