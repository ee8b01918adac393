#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/modem/modem_state.hpp"

// The simulated modem's AT port: a pseudo-terminal whose far end the program opens as the
// modem's serial port, and one thread that answers on it as the modem does. Command lines end at
// a carriage return; line feeds are ignored; lines that do not begin with "AT" (in any letter
// case) get no answer. With echo on, every byte received goes back at once. One command is
// answered at a time: lines that arrive meanwhile wait their turn. The port can go away (the
// module is off or restarts) and come back as a new terminal. Runs inside the device simulator
// as the "modem" model, or as a thread of a test process.
namespace dcf::sim::modem {

class AtModem {
 public:
  // Gets one trace line per event: ("in", bytes received up to and including a CR), ("echo",
  // bytes echoed), ("out", bytes sent), ("dropped", bytes thrown away), the bytes escaped.
  using Tracer = std::function<void(std::string_view event, std::string_view text)>;
  // Called (on the modem's thread, with its lock held: it may only hand work on) once the answer
  // of a restart command is out.
  using RestartListener = std::function<void()>;

  explicit AtModem(Tracer tracer = {}, RestartListener on_restart = {});
  ~AtModem();
  AtModem(const AtModem&) = delete;
  AtModem& operator=(const AtModem&) = delete;

  // The path of the terminal that the program opens; empty while the port is gone.
  std::string port() const;
  // Brings the port up as a new terminal (its path is returned) or takes it away: the program's
  // open port fails, everything in flight is dropped and the interpreter restarts.
  std::string set_port(bool up);

  // The control commands (sim/README.md, "The simulated modem"); std::invalid_argument for a
  // bad one.
  std::string command(const std::vector<std::string>& args);

  // Runs `change` on the interpreter's state under its lock.
  void with_state(const std::function<void(ModemState&)>& change);
  // Sends a line now, outside any answer (an unsolicited result code).
  void send_unsolicited(std::string_view text);

 private:
  using Clock = std::chrono::steady_clock;

  void open_port();
  void close_port();
  void run();
  void wake();
  void on_bytes(std::string_view bytes);
  void start_next_answer(Clock::time_point now);
  // Writes the steps that are due; the time of the next one, or max when none is left.
  Clock::time_point play_due(Clock::time_point now);
  void write_out(std::string_view event, std::string_view bytes);
  void trace(std::string_view event, std::string_view bytes);

  Tracer _tracer;
  RestartListener _on_restart;
  int _wake = -1;

  mutable std::mutex _mutex;  // guards everything below
  int _master = -1;
  int _held_slave = -1;  // keeps the terminal up between the program's opens
  std::string _port;
  ModemState _state;
  std::string _input;                // bytes of the line being received
  std::deque<std::string> _waiting;  // complete lines received while an answer plays
  struct Scheduled {
    Clock::time_point at;
    std::string bytes;
    bool restart_after = false;
  };
  std::deque<Scheduled> _playing;  // the steps of the answer in progress, in order
  bool _answering = false;
  bool _stopping = false;

  std::thread _thread;
};

}  // namespace dcf::sim::modem
