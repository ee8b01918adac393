#include "sim/comm_module/session_id.hpp"

#include <random>

namespace dcf::sim {

std::vector<std::uint8_t> new_session_id() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  const std::uint64_t bits = engine();
  std::vector<std::uint8_t> id(8);
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return id;
}

}  // namespace dcf::sim
