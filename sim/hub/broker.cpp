#include "sim/hub/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "cloudiot/hub_protocol/sas_token.hpp"

namespace dcf::sim::hub {

namespace {

// Only a guard against a broker that never comes up.
constexpr auto PATIENCE = std::chrono::seconds(10);
constexpr int LAUNCH_TRIES = 5;
constexpr auto STOP_PATIENCE = std::chrono::seconds(5);

void write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A port that is free on every address, as the system picks it. The WebSocket listener binds
// every interface whatever its configuration says, so the port must be free on all of them.
int free_port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ::close(fd);
      return ntohs(addr.sin6_port);
    }
    ::close(fd);
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error(std::string("no free port: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

// The broker keeps the user it was started as (it would turn to its own user as root, and then
// no longer read the files of this folder).
std::string current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

Broker::Broker(BrokerSetup setup)
    : _setup(std::move(setup)),
      _config(_setup.folder + "/mosquitto.conf"),
      _connect_record(_setup.folder + "/connects.jsonl") {
  ::mkdir(_setup.folder.c_str(), 0700);
}

Broker::~Broker() {
  stop();
}

void Broker::write_files() const {
  const std::string& d = _setup.folder;
  write_private(d + "/device.key", _setup.device_key + "\n");
  write_private(d + "/control.pass", _setup.control_password + "\n");
  std::string conf;
  conf += "user " + current_user() + "\n";
  conf += "allow_anonymous false\npersistence false\n";
  conf += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n";
  conf += "log_type information\nconnection_messages true\nlog_timestamp_format %FT%T\n";
  conf += "plugin " + _setup.plugin_file + "\n";
  conf += "plugin_opt_device_id " + _setup.device_id + "\n";
  conf += "plugin_opt_hub_host " + _setup.hub_host + "\n";
  conf += "plugin_opt_api_version " + std::string(cloudiot::hub_protocol::API_VERSION) + "\n";
  conf += "plugin_opt_control_user " + _setup.control_user + "\n";
  conf += "plugin_opt_device_key_file " + d + "/device.key\n";
  conf += "plugin_opt_control_password_file " + d + "/control.pass\n";
  conf += "plugin_opt_connect_record " + _connect_record + "\n";
  conf += "listener " + std::to_string(_device_port) + "\nprotocol websockets\n";
  conf += "certfile " + _setup.cert_file + "\nkeyfile " + _setup.key_file + "\n";
  conf += "tls_version tlsv1.2\n";
  conf += "listener " + std::to_string(_control_port) + " 127.0.0.1\nprotocol mqtt\n";
  write_private(_config, conf);
}

bool Broker::launch() {
  write_files();
  const std::string log = _setup.folder + "/broker.log";
  const std::string cannot_run = "cannot run the broker " + _setup.broker_program + "\n";
  std::vector<std::string> args = {"mosquitto", "-c", _config};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Nothing of this process reaches the broker: an inherited control connection would never
    // see its end.
    ::close_range(3, ~0U, 0);
    ::execv(_setup.broker_program.c_str(), argv.data());
    [[maybe_unused]] const ssize_t said = ::write(2, cannot_run.data(), cannot_run.size());
    ::_exit(127);
  }
  _pid = pid;
  _held = false;
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
      _pid = -1;
      return false;
    }
    if (accepts_connections(_control_port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void Broker::start() {
  if (running()) {
    return;
  }
  const bool first = _device_port == 0;
  for (int attempt = 0; attempt < LAUNCH_TRIES; ++attempt) {
    if (first) {
      _device_port = free_port();
      do {
        _control_port = free_port();
      } while (_control_port == _device_port);
    }
    if (launch()) {
      return;
    }
    if (!first) {
      break;  // the device's port is fixed once it was handed out
    }
  }
  throw std::runtime_error("the broker of device " + _setup.device_id + " did not start (see " +
                           _setup.folder + "/broker.log)");
}

void Broker::stop() {
  if (_pid <= 0) {
    return;
  }
  if (_held) {
    // A held broker ends without another turn: what it holds is never answered.
    ::kill(_pid, SIGKILL);
    while (::waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
    _held = false;
    return;
  }
  ::kill(_pid, SIGTERM);
  // The broker reads its signals only between turns of its loop, and the WebSocket side may wait
  // long for work: a connection on each listener wakes it.
  const auto deadline = std::chrono::steady_clock::now() + STOP_PATIENCE;
  while (::waitpid(_pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(_pid, SIGKILL);
      while (::waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    accepts_connections(_device_port);
    accepts_connections(_control_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  _pid = -1;
  _held = false;
}

void Broker::hold(bool on) {
  if (_pid <= 0 || on == _held) {
    return;
  }
  ::kill(_pid, on ? SIGSTOP : SIGCONT);
  _held = on;
}

void Broker::reaped(pid_t pid) {
  if (pid == _pid) {
    _pid = -1;
    _held = false;
  }
}

}  // namespace dcf::sim::hub
