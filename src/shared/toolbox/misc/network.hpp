#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbox/json.hpp"
#include "toolbox/syscaller.hpp"

// Questions about the station's network interfaces and the small IPv4 arithmetic of the network
// set-up. Nothing is kept between calls: each call asks the system afresh.
namespace dcf::toolbox {

// True when the kernel reports the interface as running (up with its link established); false
// for a name it does not know. Reads <sys_root>/sys/class/net/<interface>.
bool check_interface_link(std::string_view interface, const std::filesystem::path& sys_root = "/");

// The address of an IPv4 address in dotted form: four decimal parts of 0 to 255, no leading zero,
// nothing else; none otherwise.
std::optional<uint32_t> dotted_ipv4(std::string_view text);
// The prefix length of a dotted netmask whose one bits are contiguous from the top
// ("255.255.255.0" gives 24, "0.0.0.0" 0); none for anything else ("255.0.255.0").
std::optional<int> dotted_netmask_prefix(std::string_view text);

// The prefix length of a dotted netmask: the 1 bits of every part, added up. Neither the number
// of parts nor the contiguity of the bits is checked ('255.0.255.0' gives 16). Throws
// dcf::ValueError for a part that is not a decimal integer.
int netmask_to_cidr(std::string_view netmask);

// The network address of `ip` under `netmask`, a dotted netmask (or host mask) or a prefix
// length; host bits of `ip` may be set. An IPv6 address takes a prefix length. Throws
// dcf::ValueError for an address or mask that cannot be read.
std::string get_network_base_ip(std::string_view ip, std::string_view netmask);

// The first three parts of `base_ip` and `host_number`, joined by ".". No range check. Throws
// dcf::IndexError when `base_ip` has fewer than three parts.
std::string get_host_ip(std::string_view base_ip, std::string_view host_number);
std::string get_host_ip(std::string_view base_ip, int64_t host_number);

// The IPv4 address of the interface (its first 15 bytes name it), or nullopt when it has none or
// does not exist. Throws dcf::OSError only when no socket can be opened.
std::optional<std::string> get_ip_address(std::string_view interface);

// Runs a command given as an argument vector, without a shell.
using ArgvRunner = std::function<CallResult(const std::vector<std::string>& args)>;

// The default gateway on the interface, from `ip route show dev <interface_name>`; nullopt when
// there is none. Never throws: any failure writes "Error: <text>" on standard output and gives
// nullopt. `run` defaults to a SysCaller that logs nothing.
std::optional<std::string> get_gateway(std::string_view interface_name, const ArgvRunner& run = {});

// The type of an interface by its name: "ethernet", "wifi", "usb", "loopback", "virtual",
// "bridge", "wpan" or "unknown" (first match in that order; texts may occur anywhere).
std::string_view interface_type(std::string_view name);

// One address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string name;
  int family = 0;  // AF_INET, AF_INET6, AF_PACKET, ...
  std::string address;
};

// Every address of every interface, in the system's order (getifaddrs).
std::vector<InterfaceAddress> list_interface_addresses();

// The interface table {name: {"type": ..., "ip": ...}} built from `addresses`: interfaces in the
// order of their first appearance, the last IPv4 address of each, none without one. An empty
// filter keeps every type, otherwise only the types it names.
Json build_interface_table(const std::vector<InterfaceAddress>& addresses,
                           const std::vector<std::string>& iface_filter = {});

// The interface table of the running system.
Json get_network_interface_address(const std::vector<std::string>& iface_filter = {});

}  // namespace dcf::toolbox
