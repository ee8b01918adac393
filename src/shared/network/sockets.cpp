#include "network/sockets.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "toolbox/text.hpp"

namespace dcf::network {
namespace {

constexpr std::array<const char*, 12> TCP_STATES = {
    "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",   "NEW_SYN_RECV",
};

std::optional<uint32_t> hex32(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "<hex address>:<hex port>" as the kernel prints it: the address words in this machine's byte
// order, as they lie in memory.
bool decode_endpoint(std::string_view text, bool v6, std::string& ip, int& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view address = text.substr(0, colon);
  const auto port_value = hex32(text.substr(colon + 1));
  if (!port_value || address.size() != (v6 ? 32u : 8u)) {
    return false;
  }
  char shown[INET6_ADDRSTRLEN];
  if (v6) {
    in6_addr addr{};
    for (size_t word = 0; word < 4; ++word) {
      const auto value = hex32(address.substr(word * 8, 8));
      if (!value) {
        return false;
      }
      std::memcpy(addr.s6_addr + word * 4, &*value, 4);
    }
    ::inet_ntop(AF_INET6, &addr, shown, sizeof shown);
  } else {
    const auto value = hex32(address);
    if (!value) {
      return false;
    }
    in_addr addr{};
    std::memcpy(&addr.s_addr, &*value, 4);
    ::inet_ntop(AF_INET, &addr, shown, sizeof shown);
  }
  ip = shown;
  port = static_cast<int>(*port_value);
  return true;
}

// Reads the table's sockets in order, handing each to `take` until it returns true; whether one
// did.
bool read_table(const std::filesystem::path& file, bool tcp, bool v6,
                const std::function<bool(InetSocket&&)>& take) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) {
    return false;  // the title line
  }
  while (std::getline(in, line)) {
    const auto words = toolbox::split_whitespace(line);
    if (words.size() < 4) {
      continue;
    }
    InetSocket socket;
    socket.tcp = tcp;
    if (!decode_endpoint(words[1], v6, socket.local_ip, socket.local_port) ||
        !decode_endpoint(words[2], v6, socket.remote_ip, socket.remote_port)) {
      continue;
    }
    if (socket.remote_port == 0) {
      socket.remote_ip.clear();
    }
    const auto state = hex32(words[3]);
    if (!state) {
      continue;
    }
    socket.status = !tcp                                         ? "NONE"
                    : *state >= 1 && *state <= TCP_STATES.size() ? TCP_STATES[*state - 1]
                                                                 : "UNKNOWN";
    if (take(std::move(socket))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string resolve_ipv4(const std::string& host) {
  if (host.empty()) {
    return "0.0.0.0";
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const int err = rc == EAI_SYSTEM ? errno : rc;
    const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw ResolveError(err, "[Errno " + std::to_string(rc) + "] " + reason);
  }
  char shown[INET_ADDRSTRLEN];
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, shown, sizeof shown);
  ::freeaddrinfo(found);
  return shown;
}

std::vector<InetSocket> list_inet_sockets(const std::filesystem::path& proc) {
  std::vector<InetSocket> sockets;
  const auto keep = [&](InetSocket&& socket) {
    sockets.push_back(std::move(socket));
    return false;
  };
  read_table(proc / "net" / "tcp", true, false, keep);
  read_table(proc / "net" / "tcp6", true, true, keep);
  read_table(proc / "net" / "udp", false, false, keep);
  read_table(proc / "net" / "udp6", false, true, keep);
  return sockets;
}

std::optional<InetSocket> find_tcp_socket(const std::filesystem::path& proc,
                                          const std::function<bool(const InetSocket&)>& match) {
  std::optional<InetSocket> found;
  const auto take = [&](InetSocket&& socket) {
    if (match(socket)) {
      found = std::move(socket);
      return true;
    }
    return false;
  };
  if (!read_table(proc / "net" / "tcp", true, false, take)) {
    read_table(proc / "net" / "tcp6", true, true, take);
  }
  return found;
}

}  // namespace dcf::network
