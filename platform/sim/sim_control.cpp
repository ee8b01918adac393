#include "platform/sim/sim_control.hpp"

#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/sim/sim_client.hpp"

namespace dcf::platform::sim {

std::string control(const std::string& dir, const std::vector<std::string>& args) {
  return control(dir, SOCKET_NAME, "device simulator", args, std::chrono::seconds(5));
}

std::string control(const std::string& dir, const std::string& socket_name, const std::string& peer,
                    const std::vector<std::string>& args, std::chrono::milliseconds patience) {
  std::string words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      words.push_back('\0');
    }
    words.append(args[i]);
  }
  Connection connection(patience, socket_name);
  Request request{Op::control, 0, 0, 0, 0, 0, 0, 0};
  Reply reply{};
  std::string answer(MAX_PAYLOAD, '\0');
  std::size_t length = 0;
  const int err = connection.call(
      dir, request, {reinterpret_cast<const std::uint8_t*>(words.data()), words.size()}, reply,
      {reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()}, &length);
  if (err != 0) {
    throw dcf::OSError(err, peer + " in " + dir + ": " + error_text(err));
  }
  answer.resize(length);
  if (reply.value != 0) {
    throw std::runtime_error(answer);
  }
  return answer;
}

}  // namespace dcf::platform::sim
