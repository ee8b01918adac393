#include "tests/network/station_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/syscaller.hpp"

namespace dcf::network::testing {
namespace {

namespace fs = std::filesystem;

// An address and port as the kernel's socket tables print them.
std::string table_endpoint(const std::string& ip, int port) {
  char out[64];
  unsigned char bytes[16];
  std::string hex;
  if (::inet_pton(AF_INET, ip.c_str(), bytes) == 1) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    std::snprintf(out, sizeof out, "%08X", word);
    hex = out;
  } else {
    ::inet_pton(AF_INET6, ip.c_str(), bytes);
    for (int i = 0; i < 4; ++i) {
      uint32_t word;
      std::memcpy(&word, bytes + 4 * i, 4);
      std::snprintf(out, sizeof out, "%08X", word);
      hex += out;
    }
  }
  std::snprintf(out, sizeof out, ":%04X", port);
  return hex + out;
}

void run(const std::string& command) {
  const toolbox::CallResult result = toolbox::SysCaller().call(command);
  if (result.exit_code != 0) {
    throw std::runtime_error(command + ": " + result.err);
  }
}

void write_byte(int fd) {
  const char c = 'x';
  if (::write(fd, &c, 1) != 1) {
    throw std::runtime_error("sync pipe");
  }
}

void read_byte(int fd) {
  char c;
  if (::read(fd, &c, 1) != 1) {
    throw std::runtime_error("sync pipe");
  }
}

void bind_file(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("cannot bind " + source + " over " + target);
  }
}

// The hub's namespace: its end of the link, and a listener that takes every connection and
// keeps it open. Never returns; ends with its parent.
[[noreturn]] void hub(int ready, int go) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  try {
    if (::unshare(CLONE_NEWNET) != 0) {
      ::_exit(2);
    }
    write_byte(ready);
    read_byte(go);  // the link's end is here now
    run("ip link set lo up && ip addr add " + std::string(StationNet::HUB_IP) +
        "/24 dev hubp && ip link set hubp up");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(StationNet::HUB_PORT);
    ::inet_pton(AF_INET, StationNet::HUB_IP, &address.sin_addr);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      ::_exit(3);
    }
    write_byte(ready);
    std::vector<int> kept;
    while (true) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        kept.push_back(fd);
      }
    }
  } catch (...) {
    ::_exit(4);
  }
}

}  // namespace

void StationNet::set_hosts(const std::string& text) const {
  std::ofstream out(hosts_file, std::ios::trunc);  // in place: the bind mount shows this inode
  out << text;
}

toolbox::Json in_station_net(const std::function<toolbox::Json(StationNet&)>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return {{"child failed", "pipe"}};
  }
  const pid_t pid = dcf::testing::start_child([&]() -> int {
    ::close(report[0]);
    toolbox::Json result;
    dcf::testing::Child hub_process;
    try {
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        result = {{"skip", "no permission for private namespaces"}};
      } else {
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
          throw std::runtime_error("pipes");
        }
        const pid_t hub_pid = ::fork();
        if (hub_pid == 0) {
          hub(ready[1], go[0]);
        }
        hub_process = dcf::testing::Child(hub_pid);
        if (!hub_process) {
          throw std::runtime_error("cannot fork the hub");
        }
        read_byte(ready[0]);
        run("ip link set lo up && ip link add hubp type veth peer name eth0 && ip link set hubp "
            "netns " +
            std::to_string(hub_pid) + " && ip addr add " + StationNet::ETH0_IP +
            "/24 dev eth0 && ip link set eth0 up");
        for (const auto& [device, ip] :
             {std::pair{"wlan0", StationNet::WLAN0_IP}, std::pair{"4g", StationNet::G4_IP},
              std::pair{"usb0", StationNet::USB0_IP}}) {
          run(std::string("ip link add p") + device + " type veth peer name " + device +
              " && ip addr add " + ip + "/24 dev " + device);
        }
        write_byte(go[1]);
        read_byte(ready[0]);  // the hub listens

        StationNet net;
        // Made in the child, so removed by the child also when the body throws.
        const dcf::testing::TempDir folder_dir("dcf-station-net");
        const std::string folder = folder_dir.path().string();
        net.hosts_file = std::string(folder) + "/hosts";
        net.set_hosts("127.0.0.1 localhost\n" + std::string(StationNet::HUB_IP) + " " +
                      StationNet::HUB_NAME + "\n");
        std::ofstream(std::string(folder) + "/resolv.conf").flush();
        bind_file(net.hosts_file, "/etc/hosts");
        if (fs::exists("/etc/resolv.conf")) {
          bind_file(std::string(folder) + "/resolv.conf", "/etc/resolv.conf");
        }
        result = body(net);
        ::umount("/etc/hosts");
        ::umount("/etc/resolv.conf");
      }
    } catch (const std::exception& e) {
      result = {{"child failed", e.what()}};
    }
    hub_process.kill_and_wait();
    const std::string text = result.dump();
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(report[1], text.data() + sent, text.size() - sent);
      if (n <= 0) {
        return 2;
      }
      sent += static_cast<size_t>(n);
    }
    return 0;
  });
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  const int status = dcf::testing::wait_child(pid);
  if (status != 0 || text.empty()) {
    return {{"child failed", status}};
  }
  return toolbox::Json::parse(text);
}

void write_tables(const dcf::testing::TempDir& root, const std::vector<Row>& rows) {
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    int n = 0;
    for (const Row& row : rows) {
      if (std::string(row.table) == table) {
        text += "   " + std::to_string(n++) + ": " + table_endpoint(row.local, 50000) + " " +
                table_endpoint(row.remote, row.remote_port) + " " + row.state +
                " 00000000:00000000 00:00000000 00000000     0        0 1234 1 0000000000000000\n";
      }
    }
    root.write(std::string("proc/net/") + table, text);
  }
}

}  // namespace dcf::network::testing
