#include "cloudiot/link_state.hpp"

#include <exception>
#include <vector>

namespace dcf::cloudiot {

void LinkState::write(int conn_id, bool connected) const {
  _ri.hset(_key, std::to_string(conn_id), toolbox::Json(connected ? "1" : "0"),
           redis_utils::ConversionOptions{.conversion = false});
}

bool LinkState::all_connected(int n_conns) const {
  if (n_conns <= 0) {
    return true;
  }
  redis_utils::Dict fields;
  try {
    fields = _ri.hgetall(_key, redis_utils::ConversionOptions{.conversion = false});
  } catch (const std::exception&) {
    return false;  // what cannot be read is not known to be up
  }
  std::vector<bool> up(static_cast<std::size_t>(n_conns), false);
  for (const auto& [field, value] : fields) {
    const std::string name = field.get<std::string>();
    for (int conn_id = 0; conn_id < n_conns; ++conn_id) {
      if (name == std::to_string(conn_id)) {
        up[static_cast<std::size_t>(conn_id)] = value == "1";
      }
    }
  }
  for (const bool connected : up) {
    if (!connected) {
      return false;
    }
  }
  return true;
}

}  // namespace dcf::cloudiot
