#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dcf::platform::sim {

// Serves control commands on a Unix socket in the messages that control() sends: the command's
// words separated by NUL in, one reply with the answer text out, refused or not. One thread
// accepts; each client is served by a thread of its own, one command at a time.
class ControlServer {
 public:
  // Runs one command: its answer, or an exception whose text is the refusal.
  using Handler = std::function<std::string(const std::vector<std::string>&)>;

  // Binds `path` and starts serving. Throws std::runtime_error when it cannot, or when a live
  // server answers there; a socket left by a dead one is replaced.
  ControlServer(std::string path, Handler handler);
  // Stops serving and removes the socket.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes no more commands and ends the client connections. Idempotent.
  void stop();

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void serve(Client& client);
  void reap_locked();

  std::string _path;
  Handler _handler;
  int _listen_fd = -1;
  int _wake_fd = -1;
  std::atomic<bool> _stopping{false};
  std::thread _accept_thread;
  std::mutex _clients_mutex;  // guards _clients
  std::list<std::unique_ptr<Client>> _clients;
};

// The words of a control command's payload: split at every NUL, none for an empty payload.
std::vector<std::string> split_control_words(std::string_view payload);

}  // namespace dcf::platform::sim
