#pragma once

#include <string>
#include <string_view>

#include "redis_utils/redis_interface.hpp"

namespace dcf::cloudiot {

// Whether each connector's device client is connected, kept in the volatile store so that every
// process reads the truth (the set-up page asks in its own process): the hash
// "cloud_iot:connected", one field per connector id, "1" or "0". Only the cloud thread writes it.
class LinkState {
 public:
  static constexpr std::string_view _key = "cloud_iot:connected";

  explicit LinkState(std::string_view volatile_sock) : _ri(volatile_sock) {}

  // Records one connector's state; errors of the server reach the caller.
  void write(int conn_id, bool connected) const;
  // True when connectors 0 to n_conns - 1 all read connected (also when there is none); false
  // when one does not, or has no entry, or the server cannot be read.
  bool all_connected(int n_conns) const;

 private:
  redis_utils::RedisInterface _ri;
};

}  // namespace dcf::cloudiot
