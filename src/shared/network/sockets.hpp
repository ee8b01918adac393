#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolbox/errors.hpp"

// The system's view of internet sockets, as the network manager needs it.
namespace dcf::network {

// A host name the resolver could not look up. The text is "[Errno <code>] <reason>".
class ResolveError : public dcf::OSError {
 public:
  using dcf::OSError::OSError;
};

// The first IPv4 address the system resolver gives for `host`, as dotted text; the empty name
// is the any-address "0.0.0.0". ResolveError when the look-up fails.
std::string resolve_ipv4(const std::string& host);

// One internet socket of the whole system.
struct InetSocket {
  bool tcp = false;
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;  // the text form of the address ("::ffff:10.0.0.9" stays so)
  int remote_port = 0;    // 0: the socket has no peer
  std::string status;     // a TCP state ("ESTABLISHED", "LISTEN", ...); "NONE" for UDP
};

// Every IPv4 and IPv6, TCP and UDP socket of the system in the kernel's order: the tables tcp,
// tcp6, udp and udp6 of <proc>/net, each in its own order. A table that cannot be read is left
// out; a line that cannot be read is skipped.
std::vector<InetSocket> list_inet_sockets(const std::filesystem::path& proc);

// The first TCP socket, in that order, for which `match` holds; the UDP tables are not read.
std::optional<InetSocket> find_tcp_socket(const std::filesystem::path& proc,
                                          const std::function<bool(const InetSocket&)>& match);

}  // namespace dcf::network
