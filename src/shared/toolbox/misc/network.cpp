/*
 * Answers questions about network interfaces from three sources: text files under sysfs, socket
 * and getifaddrs calls, and the output of the `ip` command. Alongside stands address arithmetic on
 * text, where an IPv4 address travels as a uint32_t in host byte order with its first octet in the
 * top byte. The internal parsers report unreadable text as nullopt instead of throwing, so that a
 * caller can try the next reading (prefix length, netmask, host mask, IPv6) and decide itself
 * between an empty result and an exception.
 */
#include "toolbox/misc/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::toolbox {
namespace {

// Empty parts are kept: "1.2.3." gives four parts, the last one empty, and an empty text gives one
// empty part. Callers that count parts must therefore check their content too. The parts are views
// into `text` and last no longer than its characters do.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) {
      return parts;
    }
    start = pos + 1;
  }
}

bool all_ascii_digits(std::string_view text) {
  // Refused here because the callers add digits up from 0 and would otherwise read an empty part
  // as the number 0.
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Four decimal octets, each 1 to 3 digits without a leading zero, at most 255.
std::optional<uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (std::string_view part : parts) {
    // The length is checked before the digits are added up, so an octet reaches 999 at most and
    // cannot overflow before the test against 255.
    if (!all_ascii_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    unsigned octet = 0;
    for (char c : part) {
      octet = octet * 10 + unsigned(c - '0');
    }
    if (octet > 255) {
      return std::nullopt;
    }
    value = (value << 8) | octet;
  }
  return value;
}

std::string format_ipv4(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((value >> shift) & 0xff);
    if (shift > 0) {
      out += '.';
    }
  }
  return out;
}

// A prefix length written as plain ASCII digits, within 0..max_bits.
std::optional<int> parse_prefix_length(std::string_view text, int max_bits) {
  // Three digits are enough for 128 and keep the sum below 1000. Unlike in an IPv4 octet, leading
  // zeros pass: "024" reads as 24.
  if (!all_ascii_digits(text) || text.size() > 3) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
  }
  return value <= max_bits ? std::optional<int>(value) : std::nullopt;
}

// The prefix length of a mask made of leading ones and trailing zeros.
std::optional<int> prefix_of_mask(uint32_t mask) {
  int ones = std::popcount(mask);
  uint32_t expected = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return mask == expected ? std::optional<int>(ones) : std::nullopt;
}

// A prefix length, a netmask, or a host mask (the inverse of a netmask).
std::optional<int> parse_ipv4_mask(std::string_view text) {
  if (auto prefix = parse_prefix_length(text, 32)) {
    return prefix;
  }
  auto mask = parse_ipv4(text);
  if (!mask) {
    return std::nullopt;
  }
  if (auto prefix = prefix_of_mask(*mask)) {
    return prefix;
  }
  return prefix_of_mask(~*mask);
}

// The compressed text form: lower-case groups, the longest run of two or more zero groups
// (the first of equal runs) written as "::".
std::string format_ipv6(const std::array<uint16_t, 8>& groups) {
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    // The strict comparison keeps the first of two runs of equal length. Without a run of two or
    // more, best_start stays -1 and no "::" is written.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Stops on the run's last group, since the loop's own ++i takes the final step.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so a group that follows the run gets no further
    // colon.
    if (!out.empty() && out.back() != ':') {
      out += ':';
    }
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<std::string> ipv6_network(std::string_view ip, std::string_view netmask) {
  auto prefix = parse_prefix_length(netmask, 128);
  in6_addr addr{};
  if (!prefix || inet_pton(AF_INET6, std::string(ip).c_str(), &addr) != 1) {
    return std::nullopt;
  }
  std::array<uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i) {
    // How many of the prefix's bits fall into group i. For a prefix of 20, group 0 gets 16 bits
    // (mask 0xffff), group 1 gets 4 (mask 0xf000) and the rest get 0, which clears them.
    int bits_left = std::clamp(*prefix - 16 * i, 0, 16);
    uint16_t mask = bits_left == 0 ? 0 : uint16_t(0xffffu << (16 - bits_left));
    // s6_addr is in network byte order, so the byte at the even index is the high half of the
    // group.
    groups[i] = uint16_t((addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]) & mask);
  }
  return format_ipv6(groups);
}

// Owns an open descriptor and closes it on leaving the scope, whichever return or exception ends
// it. Copying is deleted because two owners would close the same number twice, and the second
// close could hit a descriptor opened in between.
class Socket {
 public:
  explicit Socket(int fd) : _fd(fd) {}
  ~Socket() { ::close(_fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

// nullopt when the file cannot be opened or holds nothing. getline drops the newline, which lets
// check_interface_link compare the state with "up" exactly.
std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  return line;
}

// Interface names never hold "/" and are never "." or "..": anything else cannot name one.
bool plausible_interface_name(std::string_view name) {
  // The name becomes a path component in check_interface_link. A "/" in it would lead to another
  // directory, and a leading one would even replace sys_root, as joining an absolute path discards
  // the left side.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> gateway_from_routes(const std::string& out) {
  for (std::string_view line : splitlines(out)) {
    if (line.find("default via") != std::string_view::npos) {
      auto fields = split_whitespace(line);
      if (fields.size() < 3) {
        throw IndexError("list index out of range");
      }
      return std::string(fields[2]);
    }
  }
  return std::nullopt;
}

}  // namespace

bool check_interface_link(std::string_view interface, const std::filesystem::path& sys_root) {
  if (!plausible_interface_name(interface)) {
    return false;
  }
  auto dir = sys_root / "sys/class/net" / interface;
  auto flags = read_first_line(dir / "flags");
  auto operstate = read_first_line(dir / "operstate");
  if (!flags || !operstate) {
    return false;
  }
  unsigned long value = 0;
  try {
    // Base 16 accepts the "0x" prefix the kernel writes: "0x1003" gives 0x1003, in which the
    // IFF_UP bit is set. Text that is no number, or too large a one, throws and counts as not
    // running.
    value = std::stoul(*flags, nullptr, 16);
  } catch (const std::exception&) {
    return false;
  }
  // The kernel's "running": administratively up, and an operational state of up or unknown
  // (the state of devices that do not report one, such as loopback).
  return (value & IFF_UP) != 0 && (*operstate == "up" || *operstate == "unknown");
}

std::optional<uint32_t> dotted_ipv4(std::string_view text) {
  return parse_ipv4(text);
}

std::optional<int> dotted_netmask_prefix(std::string_view text) {
  const auto mask = parse_ipv4(text);
  return mask ? prefix_of_mask(*mask) : std::nullopt;
}

int netmask_to_cidr(std::string_view netmask) {
  int bits = 0;
  for (std::string_view part : split(netmask, '.')) {
    int64_t value = parse_int(part);
    // The sign is dropped in unsigned arithmetic, because negating the smallest int64_t as a
    // signed value would overflow.
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    bits += std::popcount(magnitude);
  }
  return bits;
}

std::string get_network_base_ip(std::string_view ip, std::string_view netmask) {
  if (netmask.find('/') == std::string_view::npos) {
    if (auto addr = parse_ipv4(ip)) {
      if (auto prefix = parse_ipv4_mask(netmask)) {
        uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
        return format_ipv4(*addr & mask);
      }
    }
    if (auto network = ipv6_network(ip, netmask)) {
      return *network;
    }
  }
  std::string text = std::string(ip) + "/" + std::string(netmask);
  throw ValueError(py_repr_str(text) + " does not appear to be an IPv4 or IPv6 network");
}

std::string get_host_ip(std::string_view base_ip, std::string_view host_number) {
  auto parts = split(base_ip, '.');
  if (parts.size() < 3) {
    throw IndexError("list index out of range");
  }
  std::string out;
  out.reserve(base_ip.size() + host_number.size());
  for (int i = 0; i < 3; ++i) {
    out.append(parts[i]);
    out += '.';
  }
  out.append(host_number);
  return out;
}

std::string get_host_ip(std::string_view base_ip, int64_t host_number) {
  return get_host_ip(base_ip, std::to_string(host_number));
}

std::optional<std::string> get_ip_address(std::string_view interface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, since building the message may itself change errno.
    int err = errno;
    throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err));
  }
  Socket socket(fd);
  ifreq request{};
  // At most IFNAMSIZ - 1 bytes are copied into the zeroed request, so the name keeps its
  // terminating zero.
  std::memcpy(request.ifr_name, interface.data(), std::min(interface.size(), size_t{IFNAMSIZ - 1}));
  if (::ioctl(socket.fd(), SIOCGIFADDR, &request) != 0) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  // Copied out because reading the generic sockaddr through a sockaddr_in pointer would break the
  // aliasing rules. The address is in network byte order, hence ntohl before format_ipv4.
  std::memcpy(&addr, &request.ifr_addr, sizeof addr);
  return format_ipv4(ntohl(addr.sin_addr.s_addr));
}

std::optional<std::string> get_gateway(std::string_view interface_name, const ArgvRunner& run) {
  std::vector<std::string> args{"ip", "route", "show", "dev", std::string(interface_name)};
  try {
    CallResult result;
    if (run) {
      result = run(args);
    } else {
      CallOptions options;
      options.log_output = false;
      options.trim = false;
      result = SysCaller().call_args(args, options);
    }
    // A failed command is raised as an exception so that it takes the same way out as a failing
    // runner or an unreadable route line: the handler below.
    if (result.exit_code != 0) {
      Json shown = Json::array();
      for (const auto& arg : args) {
        shown.push_back(arg);
      }
      throw RuntimeError("Command '" + py_repr(shown) + "' returned non-zero exit status " +
                         std::to_string(result.exit_code) + ".");
    }
    return gateway_from_routes(result.out);
  } catch (const std::exception& e) {
    std::cout << "Error: " << e.what() << '\n';
    return std::nullopt;
  }
}

std::string_view interface_type(std::string_view name) {
  static constexpr std::pair<std::array<std::string_view, 3>, std::string_view> TYPES[] = {
      {{"eth", "en"}, "ethernet"},
      {{"wlan", "wl"}, "wifi"},
      {{"usb"}, "usb"},
      {{"lo"}, "loopback"},
      {{"docker", "tun", "tap"}, "virtual"},
      {{"br"}, "bridge"},
      {{"wpan", "pan"}, "wpan"},
  };
  for (const auto& [texts, type] : TYPES) {
    for (std::string_view text : texts) {
      // Rows have three slots, and an unfilled slot is an empty view, which find would report in
      // any name, so it is skipped. Row order settles names that fit several types: "tap-br0" is
      // "virtual", as that row stands before "bridge".
      if (!text.empty() && name.find(text) != std::string_view::npos) {
        return type;
      }
    }
  }
  return "unknown";
}

std::vector<InterfaceAddress> list_interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    int err = errno;
    throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err));
  }
  std::vector<InterfaceAddress> out;
  char buf[INET6_ADDRSTRLEN];
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // getifaddrs leaves this pointer null for an entry without an address, so it must be tested
    // before the family is read.
    if (it->ifa_addr == nullptr) {
      continue;
    }
    // Name and address are copied into strings, so the entries outlive the list freed at the end.
    // Other families than the two handled below keep an empty address.
    InterfaceAddress entry{it->ifa_name, it->ifa_addr->sa_family, {}};
    if (entry.family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      entry.address = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    } else if (entry.family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      entry.address = inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(head);
  return out;
}

Json build_interface_table(const std::vector<InterfaceAddress>& addresses,
                           const std::vector<std::string>& iface_filter) {
  // Interface names in order of first appearance, each with its last IPv4 address.
  std::vector<std::pair<std::string_view, const std::string*>> interfaces;
  for (const auto& entry : addresses) {
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const auto& known) { return known.first == entry.name; });
    if (it == interfaces.end()) {
      interfaces.emplace_back(entry.name, nullptr);
      // emplace_back may move the vector's storage, which invalidates `it`, so it is taken anew.
      it = interfaces.end() - 1;
    }
    if (entry.family == AF_INET) {
      // A later IPv4 entry overwrites the pointer, so the last one wins. It points into
      // `addresses`, which is not changed while the table is built.
      it->second = &entry.address;
    }
  }
  Json table = Json::object();
  for (const auto& [name, ip] : interfaces) {
    std::string_view type = interface_type(name);
    if (!iface_filter.empty() &&
        std::find(iface_filter.begin(), iface_filter.end(), type) == iface_filter.end()) {
      continue;
    }
    if (ip != nullptr) {
      table[std::string(name)] = Json{{"type", type}, {"ip", *ip}};
    }
  }
  return table;
}

Json get_network_interface_address(const std::vector<std::string>& iface_filter) {
  return build_interface_table(list_interface_addresses(), iface_filter);
}

}  // namespace dcf::toolbox
