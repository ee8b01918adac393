#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dcf::appupdater::testing {

// A test peer run as a program that prints its port on its first output line; killed with the
// object.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return _port; }

 private:
  pid_t _pid = -1;
  int _port = 0;
};

// argv of one of the script peers of tests/appupdater/peers with its arguments.
std::vector<std::string> python_peer(const std::string& script, std::vector<std::string> args);

}  // namespace dcf::appupdater::testing
