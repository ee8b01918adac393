#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/supervised.hpp"
#include "log/child_process.hpp"

namespace dcf::app {

// A copy of the supervisor made right after its children were first started, before any worker
// thread of the table runs, that starts children of the table again on request. A child started
// again so begins from the state the first one began from and inherits nothing that the
// supervisor's threads made, opened or held since: a fork of the running supervisor would take
// its threads' half-done work and every descriptor opened meanwhile. The server has one thread,
// and forks with the gate, guard and parent-death signal of every child; as their parent it
// collects their statuses for the supervisor. It ends when end() closes its socket, or with the
// supervisor (SIGKILL). Its children end with it, by their own parent-death signals.
//
// The calls are made by one thread of the supervisor, the one that started the server.
class ForkServer final : public log::ChildProcess {
 public:
  // The table whose entries the server starts; the server works on its own copy of it.
  explicit ForkServer(ProcessTable& processes);
  ~ForkServer() override;

  // Forks the server; std::system_error when it cannot.
  void launch();
  // Whether the server runs and answers.
  bool running();

  struct Started {
    pid_t pid;
    int pidfd;  // owned by the caller
  };
  // Starts entry `index` of the table again, as the successor of `replaced`. std::system_error
  // when the server cannot (it has ended, the fork failed, the entry is still running).
  Started start_child(std::size_t index, End replaced);
  // The status of a child started by start_child that has ended, as exit_code() gives it; -1
  // when the server cannot tell.
  int collect(pid_t pid);
  // Closes the socket, so that the server ends, and waits for it.
  void end();

 protected:
  void run() override;
  int parent_death_signal() const override { return SIGKILL; }

 private:
  struct Request;
  struct Reply;
  // Sends `request` and takes the reply (and the descriptor that comes with it into `fd`, when
  // given); std::system_error when the exchange fails.
  Reply exchange(Request request, int* fd = nullptr);
  void serve_start(int socket, const Request& request);
  void serve_collect(int socket, const Request& request);

  ProcessTable& _processes;
  int _socket = -1;                 // the supervisor's end
  std::uint32_t _requests = 0;      // requests sent
  std::vector<bool> _started_here;  // in the server: the entries whose last run it started
};

}  // namespace dcf::app
