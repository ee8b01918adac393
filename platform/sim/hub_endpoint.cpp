#include "platform/sim/hub_endpoint.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/unique_fd.hpp"
#include "toolbox/errors.hpp"

namespace dcf::platform::sim {

namespace {

constexpr const char* ENDPOINTS_FILE = "endpoints.json";
constexpr const char* SOCKET_FILE = "hub.sock";

}  // namespace

std::optional<std::string> hub_simulator_dir() {
  const char* dir = std::getenv("DCF_SIM_HUB_DIR");
  if (dir == nullptr || *dir == '\0') {
    return std::nullopt;
  }
  return std::string(dir);
}

std::optional<HubEndpoint> hub_endpoint(const std::string& device_id) {
  const char* environment = std::getenv("environment");
  if (environment == nullptr || std::string(environment) == "production") {
    return std::nullopt;
  }
  const auto dir = hub_simulator_dir();
  if (!dir) {
    return std::nullopt;
  }
  const std::string path = *dir + "/" + ENDPOINTS_FILE;
  std::ifstream in(path);
  if (!in) {
    throw RuntimeError("The hub simulator's endpoints " + path + " cannot be read");
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto endpoints = nlohmann::json::parse(text.str(), nullptr, false);
  if (endpoints.is_discarded() || !endpoints.is_object()) {
    throw RuntimeError("The hub simulator's endpoints " + path + " are not a JSON object");
  }
  const auto entry = endpoints.find(device_id);
  if (entry == endpoints.end()) {
    throw RuntimeError("The hub simulator has no endpoint for device " + device_id);
  }
  const auto host = entry->find("host");
  const auto port = entry->find("port");
  const auto ca = entry->find("ca_file");
  if (!entry->is_object() || host == entry->end() || !host->is_string() || port == entry->end() ||
      !port->is_number_integer() || ca == entry->end() || !ca->is_string() ||
      port->get<int>() <= 0 || port->get<int>() > 65535) {
    throw RuntimeError("The hub simulator's endpoint for device " + device_id + " is malformed");
  }
  return HubEndpoint{host->get<std::string>(), port->get<int>(), ca->get<std::string>()};
}

std::string hub_control(const std::string& dir, const std::vector<std::string>& args,
                        std::chrono::seconds patience) {
  const std::string path = dir + "/" + SOCKET_FILE;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    throw OSError(ENAMETOOLONG, "hub simulator in " + dir + ": socket path too long");
  }
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    throw OSError(err, "hub simulator in " + dir + ": " + std::strerror(err));
  }
  std::string request;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      request.push_back('\0');
    }
    request += args[i];
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      throw OSError(err, "hub simulator in " + dir + ": " + std::strerror(err));
    }
    sent += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      throw OSError(ETIMEDOUT, "hub simulator in " + dir + ": no answer in time");
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t line_end = reply.find('\n');
  const std::string status = reply.substr(0, line_end);
  const std::string rest = line_end == std::string::npos ? "" : reply.substr(line_end + 1);
  if (status == "ok") {
    return rest;
  }
  if (status.rfind("error ", 0) == 0) {
    throw std::runtime_error(status.substr(6));
  }
  throw OSError(EPROTO, "hub simulator in " + dir + ": unexpected answer");
}

}  // namespace dcf::platform::sim
