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
// answered at a time: lines that arrive meanwhile wait their turn. Runs inside the device
// simulator as the "modem" model, or as a thread of a test process.
namespace dcf::sim::modem {

class AtModem {
 public:
  // Gets one trace line per event: ("in", bytes received up to and including a CR), ("echo",
  // bytes echoed), ("out", bytes sent), ("dropped", bytes thrown away), the bytes escaped.
  using Tracer = std::function<void(std::string_view event, std::string_view text)>;

  explicit AtModem(Tracer tracer = {});
  ~AtModem();
  AtModem(const AtModem&) = delete;
  AtModem& operator=(const AtModem&) = delete;

  // The path of the terminal that the program opens.
  std::string port() const;

  // The control commands (sim/README.md, "The simulated modem"); std::invalid_argument for a
  // bad one.
  std::string command(const std::vector<std::string>& args);

  // Runs `change` on the interpreter's state under its lock.
  void with_state(const std::function<void(ModemState&)>& change);
  // Sends a line now, outside any answer (an unsolicited result code).
  void send_unsolicited(std::string_view text);

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void wake();
  void on_bytes(std::string_view bytes);
  void start_next_answer(Clock::time_point now);
  // Writes the steps that are due; the time of the next one, or max when none is left.
  Clock::time_point play_due(Clock::time_point now);
  void write_out(std::string_view event, std::string_view bytes);
  void trace(std::string_view event, std::string_view bytes);

  Tracer _tracer;
  int _master = -1;
  int _held_slave = -1;  // keeps the terminal up between the program's opens
  int _wake = -1;
  std::string _port;

  mutable std::mutex _mutex;  // guards everything below
  ModemState _state;
  std::string _input;                // bytes of the line being received
  std::deque<std::string> _waiting;  // complete lines received while an answer plays
  struct Scheduled {
    Clock::time_point at;
    std::string bytes;
    std::string event;
  };
  std::deque<Scheduled> _playing;  // the steps of the answer in progress, in order
  bool _answering = false;
  bool _stopping = false;

  std::thread _thread;
};

}  // namespace dcf::sim::modem
