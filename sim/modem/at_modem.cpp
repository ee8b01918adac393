#include "sim/modem/at_modem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "toolbox/errors.hpp"

namespace dcf::sim::modem {
namespace {

// A line longer than this without its CR is thrown away, as the modem's buffer would.
constexpr std::size_t MAX_LINE = 1024;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("simulated modem: " + what + ": " + std::strerror(errno));
}

bool begins_with_at(std::string_view line) {
  return line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') &&
         (line[1] == 'T' || line[1] == 't');
}

Json parse_value(const std::string& text) {
  try {
    return toolbox::parse_json(text);
  } catch (const dcf::ValueError& e) {
    throw std::invalid_argument("not JSON: " + text + " (" + e.what() + ")");
  }
}

}  // namespace

AtModem::AtModem(Tracer tracer, RestartListener on_restart)
    : _tracer(std::move(tracer)), _on_restart(std::move(on_restart)) {
  _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) {
    fail("cannot make an eventfd");
  }
  open_port();
  _thread = std::thread([this] { run(); });
}

AtModem::~AtModem() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  wake();
  _thread.join();
  close_port();
  ::close(_wake);
}

void AtModem::open_port() {
  _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
    fail("cannot make a pseudo-terminal");
  }
  char name[128];
  if (::ptsname_r(_master, name, sizeof name) != 0) {
    fail("cannot name the pseudo-terminal");
  }
  _port = name;
  _held_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (_held_slave < 0) {
    fail("cannot open " + _port);
  }
  // Raw until the program sets its own settings: the terminal itself echoes nothing.
  termios settings{};
  ::tcgetattr(_held_slave, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(_held_slave, TCSANOW, &settings);
}

void AtModem::close_port() {
  if (_held_slave >= 0) {
    ::close(_held_slave);
  }
  if (_master >= 0) {
    ::close(_master);
  }
  _master = _held_slave = -1;
  _port.clear();
}

std::string AtModem::set_port(bool up) {
  std::string path;
  {
    std::lock_guard lock(_mutex);
    if (up && _master < 0) {
      open_port();
    } else if (!up && _master >= 0) {
      close_port();
      _input.clear();
      _waiting.clear();
      _playing.clear();
      _answering = false;
      _state.restart();
    }
    path = _port;
  }
  wake();
  return path;
}

std::string AtModem::port() const {
  std::lock_guard lock(_mutex);
  return _port;
}

void AtModem::with_state(const std::function<void(ModemState&)>& change) {
  std::lock_guard lock(_mutex);
  change(_state);
}

void AtModem::send_unsolicited(std::string_view text) {
  std::lock_guard lock(_mutex);
  write_out("out", "\r\n" + std::string(text) + "\r\n");
}

std::string AtModem::command(const std::vector<std::string>& args) {
  auto need = [&](std::size_t n) {
    if (args.size() != n) {
      throw std::invalid_argument("wrong number of arguments for " + args[0]);
    }
  };
  if (args.empty()) {
    throw std::invalid_argument(
        "port | set <knob> <json> | get <knob> | answer <line> <json> | answers clear | "
        "unsolicited <text> | scenario <path>");
  }
  const std::string& verb = args[0];
  if (verb == "port") {
    need(1);
    return port();
  }
  if (verb == "set") {
    need(3);
    const Json value = parse_value(args[2]);
    with_state([&](ModemState& state) { state.set(args[1], value); });
    return "OK";
  }
  if (verb == "get") {
    need(2);
    Json value;
    with_state([&](ModemState& state) { value = state.get(args[1]); });
    return toolbox::dump_json(value);
  }
  if (verb == "answer") {
    need(3);
    const Json form = parse_value(args[2]);
    with_state([&](ModemState& state) { state.set_answers(args[1], form); });
    return "OK";
  }
  if (verb == "answers") {
    need(2);
    if (args[1] != "clear") {
      throw std::invalid_argument("answers clear");
    }
    with_state([](ModemState& state) { state.clear_answers(); });
    return "OK";
  }
  if (verb == "unsolicited") {
    need(2);
    send_unsolicited(args[1]);
    return "OK";
  }
  if (verb == "scenario") {
    need(2);
    std::ifstream in(args[1]);
    if (!in) {
      throw std::invalid_argument("cannot read scenario " + args[1]);
    }
    std::stringstream text;
    text << in.rdbuf();
    const Json scenario = parse_value(text.str());
    with_state([&](ModemState& state) { state.load_scenario(scenario); });
    return "OK";
  }
  throw std::invalid_argument("unknown modem command " + verb);
}

void AtModem::wake() {
  const std::uint64_t one = 1;
  (void)!::write(_wake, &one, sizeof one);
}

void AtModem::run() {
  for (;;) {
    int master = -1;
    int timeout_ms = -1;
    {
      std::lock_guard lock(_mutex);
      if (_stopping) {
        return;
      }
      master = _master;
      if (!_playing.empty()) {
        const auto left = _playing.front().at - Clock::now();
        timeout_ms = static_cast<int>(
            std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
    }
    pollfd fds[2] = {{_wake, POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      return;
    }
    std::lock_guard lock(_mutex);
    if (_stopping) {
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(_wake, &count, sizeof count);
    }
    // The port may have gone (and come back) while this thread polled.
    if (master >= 0 && master == _master && (fds[1].revents & POLLIN)) {
      std::string received;
      char buffer[512];
      for (;;) {
        const ssize_t n = ::read(_master, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
      }
      if (!received.empty()) {
        on_bytes(received);
      }
    }
    play_due(Clock::now());
  }
}

void AtModem::on_bytes(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      continue;
    }
    _input.append(bytes.substr(start, i + 1 - start));
    start = i + 1;
    trace("in", _input);
    std::string line;
    for (const char c : _input) {
      if (c != '\r' && c != '\n') {
        line.push_back(c);
      }
    }
    _input.clear();
    if (begins_with_at(line)) {
      _waiting.push_back(std::move(line));
    }
  }
  _input.append(bytes.substr(start));
  if (_input.size() > MAX_LINE) {
    trace("dropped", _input);
    _input.clear();
  }
  if (_state.echo()) {
    write_out("echo", bytes);
  }
  if (!_answering) {
    start_next_answer(Clock::now());
  }
}

void AtModem::start_next_answer(Clock::time_point now) {
  _answering = false;
  while (!_waiting.empty()) {
    const std::string line = std::move(_waiting.front());
    _waiting.pop_front();
    Answer answer = _state.respond(line);
    if (answer.steps.empty()) {
      continue;  // silent: on to the next line
    }
    Clock::time_point at = now;
    for (Step& step : answer.steps) {
      at +=
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.delay_s));
      _playing.push_back({at, std::move(step.bytes)});
    }
    _playing.back().restart_after = answer.restart;
    _answering = true;
    return;
  }
}

AtModem::Clock::time_point AtModem::play_due(Clock::time_point now) {
  while (!_playing.empty() && _playing.front().at <= now) {
    Scheduled step = std::move(_playing.front());
    _playing.pop_front();
    write_out("out", step.bytes);
    if (step.restart_after && _on_restart) {
      _on_restart();
    }
    if (_playing.empty() && _answering) {
      start_next_answer(now);
    }
  }
  return _playing.empty() ? Clock::time_point::max() : _playing.front().at;
}

void AtModem::write_out(std::string_view event, std::string_view bytes) {
  if (_master < 0) {
    trace("dropped", bytes);
    return;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(_master, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  trace(event, bytes.substr(0, written));
  if (written < bytes.size()) {
    trace("dropped", bytes.substr(written));
  }
}

void AtModem::trace(std::string_view event, std::string_view bytes) {
  if (_tracer && !bytes.empty()) {
    _tracer(event, escaped(bytes));
  }
}

}  // namespace dcf::sim::modem
