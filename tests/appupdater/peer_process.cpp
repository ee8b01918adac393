#include "tests/appupdater/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace dcf::appupdater::testing {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  _pid = ::fork();
  if (_pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) {
      continue;
    }
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) {
    throw std::runtime_error("peer did not start: " + argv.at(1));
  }
  _port = std::stoi(line);
}

PeerProcess::~PeerProcess() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
}

std::vector<std::string> python_peer(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   DCF_SOURCE_DIR "/tests/appupdater/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace dcf::appupdater::testing
