/*
 * Builds what the connector meters share: a logger and a Redis key derived from the connector id,
 * and one Redis interface for each of the two servers.
 */
#include "src/evse/meter/base.hpp"

#include "log/log_handler.hpp"
#include "src/evse/store_sockets.hpp"

namespace dcf::evse {

void to_json(toolbox::Json& json, const PhaseValues& values) {
  json = toolbox::Json{{"L1", values.L1}, {"L2", values.L2}, {"L3", values.L3}};
}

// The pattern must contain "{}", and only the first pair is replaced: "meter-{}:update" with id 2
// gives "meter-2:update".
std::string with_conn_id(std::string_view pattern, int conn_id) {
  const size_t at = pattern.find("{}");
  std::string out(pattern.substr(0, at));
  out += std::to_string(conn_id);
  out += pattern.substr(at + 2);
  return out;
}

BaseMeter::BaseMeter(std::string_view class_name, int conn_id)
    : BaseMeter(class_name, conn_id, store_sockets()) {}

BaseMeter::BaseMeter(std::string_view class_name, int conn_id, const config::StoreSockets& sockets)
    : _logger(log::LogHandler::instance().get_logger(std::string(class_name) + "-" +
                                                     std::to_string(conn_id))),
      _ri_volatile(sockets.volatile_sock),
      _ri_persistent(sockets.persistent_sock),
      _conn_id(conn_id),
      _hash_key(with_conn_id(_hash_key_fmt, conn_id)) {}

}  // namespace dcf::evse
