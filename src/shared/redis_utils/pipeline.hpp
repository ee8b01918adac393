#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis_utils/connection_pool.hpp"
#include "toolbox/json.hpp"

namespace dcf::redis_utils {

// A batch of commands sent in one exchange, by default as one MULTI/EXEC transaction. Commands
// go out as given (nothing is encoded) and replies come back unconverted. Dropping the batch
// discards what was queued and not executed. Belongs to one thread.
class Pipeline {
 public:
  Pipeline(ConnectionPool& pool, bool transaction = true)
      : _pool(&pool), _transaction(transaction) {}

  // Queues one command.
  Pipeline& command(std::span<const std::string_view> args);
  Pipeline& command(std::initializer_list<std::string_view> args) {
    return command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  Pipeline& set(std::string_view key, std::string_view value) {
    return command({"SET", key, value});
  }
  Pipeline& get(std::string_view key) { return command({"GET", key}); }
  Pipeline& hset(std::string_view name, std::string_view key, std::string_view value) {
    return command({"HSET", name, key, value});
  }
  // Its reply is 1 when the field was set, 0 when the hash already had it.
  Pipeline& hsetnx(std::string_view name, std::string_view key, std::string_view value) {
    return command({"HSETNX", name, key, value});
  }
  Pipeline& hget(std::string_view name, std::string_view key) {
    return command({"HGET", name, key});
  }
  Pipeline& hdel(std::string_view name, std::string_view key) {
    return command({"HDEL", name, key});
  }
  // Its reply is a mapping from field name to stored text.
  Pipeline& hgetall(std::string_view name);

  size_t size() const { return _commands.size(); }

  // Sends everything queued and returns one reply per command, in queue order (see
  // reply_to_json); the first error reply throws ResponseError. The batch is empty afterwards,
  // also when sending failed.
  std::vector<toolbox::Json> execute();

 private:
  struct Queued {
    std::string wire;  // the command in the server's protocol
    bool as_mapping;   // reply of HGETALL: field, value pairs to a mapping
  };
  ConnectionPool* _pool;
  bool _transaction;
  std::vector<Queued> _commands;
};

}  // namespace dcf::redis_utils
