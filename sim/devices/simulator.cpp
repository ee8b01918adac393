#include "sim/devices/simulator.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/sim/sim_dir.hpp"
#include "platform/sim/sim_protocol.hpp"
#include "sim/devices/board_cpu.hpp"

namespace dcf::sim {
namespace {

namespace proto = dcf::platform::sim;
using Clock = std::chrono::steady_clock;

constexpr int MAX_LINES = 512;
constexpr std::uint32_t DEFAULT_SPEED_HZ = 500000;

const char* setup_name(proto::LineSetup setup) {
  switch (setup) {
    case proto::LineSetup::output:
      return "output";
    case proto::LineSetup::input:
      return "input";
    case proto::LineSetup::input_pull_up:
      return "input-pull-up";
  }
  return "?";
}

std::string gpio_name(int line) {
  return "gpio" + std::to_string(line);
}

int parse_line(const std::string& text) {
  const long long line = parse_knob_integer("line", text);
  if (line < 0 || line >= MAX_LINES) {
    throw std::invalid_argument("no such line: " + text);
  }
  return static_cast<int>(line);
}

bool parse_level(const std::string& text) {
  if (text == "0" || text == "1") {
    return text == "1";
  }
  throw std::invalid_argument("bad level: " + text);
}

}  // namespace

class DeviceSimulator::Impl {
 public:
  // A model with the lock that makes calls into it one at a time.
  struct Slot final : ModelHost {
    Slot(Impl& owner, std::unique_ptr<DeviceModel> m) : impl(owner), model(std::move(m)) {}
    void set_line(int line, bool level) override { impl.model_set_line(*this, line, level); }
    bool line_level(int line) override { return impl.level(line); }
    void after(std::chrono::nanoseconds delay, std::function<void()> action) override {
      impl.schedule(Clock::now() + delay, this, std::move(action));
    }
    void trace(std::string_view tag, std::string_view text) override {
      if (impl.trace.on()) {
        impl.trace.event(tag, text);
      }
    }
    std::string folder() const override { return impl.dir; }
    Impl& impl;
    std::unique_ptr<DeviceModel> model;
    std::mutex call_mutex;  // held for every call into the model
  };

  struct LineState {
    std::optional<proto::LineSetup> setup;  // the last set-up the program requested
    bool requested = false;
    bool driven = false;       // what the program drove (outputs)
    Slot* owner = nullptr;     // the model that claims the line
    bool model_level = false;  // what the owner drives
    std::optional<bool> external;
    std::uint64_t falling_edges = 0;
  };

  struct SpiState {
    Slot* owner = nullptr;
    std::uint32_t speed = DEFAULT_SPEED_HZ;
    std::uint8_t mode = 0;
    std::mutex* bus_mutex = nullptr;
  };

  struct Connection {
    int fd = -1;
    int level_fd = -1;  // an eventfd, told of every change of the line its level wait watches
    std::thread thread;
    std::atomic<bool> done{false};
  };

  struct Timer {
    Slot* slot;
    std::function<void()> action;
  };

  Impl(std::string dir, std::vector<std::unique_ptr<DeviceModel>> models)
      : dir(std::move(dir)), socket(proto::socket_path(this->dir)) {
    for (auto& m : models) {
      slots.push_back(std::make_unique<Slot>(*this, std::move(m)));
    }
    for (auto& slot : slots) {
      for (const SpiAddress& address : slot->model->spi_devices()) {
        if (address.bus < 0 || address.bus > 255 || address.device < 0 || address.device > 255) {
          throw std::invalid_argument("bad SPI device of model " +
                                      std::string(slot->model->name()));
        }
        auto& bus = bus_mutexes[address.bus];
        if (!bus) {
          bus = std::make_unique<std::mutex>();
        }
        if (spi.contains(address)) {
          throw std::invalid_argument("two models claim SPI device " + std::to_string(address.bus) +
                                      "." + std::to_string(address.device));
        }
        spi[address] = SpiState{slot.get(), DEFAULT_SPEED_HZ, 0, bus.get()};
      }
      for (const ClaimedLine& claimed : slot->model->gpio_lines()) {
        if (claimed.line < 0 || claimed.line >= MAX_LINES || lines[claimed.line].owner) {
          throw std::invalid_argument("bad or shared line " + std::to_string(claimed.line) +
                                      " of model " + std::string(slot->model->name()));
        }
        lines[claimed.line].owner = slot.get();
        lines[claimed.line].model_level = claimed.initial_level;
      }
    }
    for (auto& slot : slots) {
      std::lock_guard lock(slot->call_mutex);
      slot->model->attach(*slot);
    }
  }

  // --- GPIO -------------------------------------------------------------------------------

  static bool effective(const LineState& s) {
    if (s.external) {
      return *s.external;
    }
    if (s.setup == proto::LineSetup::output) {
      return s.driven;
    }
    if (s.owner != nullptr) {
      return s.model_level;
    }
    return s.setup == proto::LineSetup::input_pull_up;
  }

  bool level(int line) {
    if (line < 0 || line >= MAX_LINES) {
      return false;
    }
    std::lock_guard lock(gpio_mutex);
    return effective(lines[line]);
  }

  // Changes a line under the GPIO lock and counts a falling edge of what the program reads.
  template <typename Change>
  void change_line(int line, Change change) {
    std::lock_guard lock(gpio_mutex);
    LineState& s = lines[line];
    const bool before = effective(s);
    change(s);
    const bool after = effective(s);
    if (before && !after) {
      ++s.falling_edges;
      edge_cond.notify_all();
    }
    if (before != after) {
      const std::uint64_t one = 1;
      for (const int fd : level_waiters[line]) {
        (void)!::write(fd, &one, sizeof(one));
      }
    }
  }

  void model_set_line(Slot& slot, int line, bool level) {
    if (line < 0 || line >= MAX_LINES || lines[line].owner != &slot) {
      return;  // not the model's line: nothing changes
    }
    bool changed = false;
    change_line(line, [&](LineState& s) {
      changed = s.model_level != level;
      s.model_level = level;
    });
    if (changed && trace.on()) {
      trace.event(gpio_name(line), "model", level ? "1" : "0");
    }
  }

  // Forwards a level the program drove to the model that claims the line.
  void tell_owner(int line, bool level) {
    Slot* owner = lines[line].owner;  // fixed after construction
    if (owner != nullptr) {
      std::lock_guard lock(owner->call_mutex);
      owner->model->line_driven(line, level);
    }
  }

  int gpio_request(std::uint32_t line, proto::LineSetup setup, bool initial, proto::Reply& reply) {
    if (line >= MAX_LINES || static_cast<unsigned>(setup) > 2) {
      return EINVAL;
    }
    change_line(static_cast<int>(line), [&](LineState& s) {
      s.setup = setup;
      s.requested = true;
      if (setup == proto::LineSetup::output) {
        s.driven = initial;
      }
      reply.count = s.falling_edges;
    });
    if (trace.on()) {
      trace.event(gpio_name(static_cast<int>(line)), "request",
                  setup == proto::LineSetup::output ? std::string("output ") + (initial ? "1" : "0")
                                                    : std::string(setup_name(setup)));
    }
    if (setup == proto::LineSetup::output) {
      tell_owner(static_cast<int>(line), initial);
    }
    return 0;
  }

  int gpio_read(std::uint32_t line, proto::Reply& reply) {
    if (line >= MAX_LINES) {
      return EINVAL;
    }
    std::lock_guard lock(gpio_mutex);
    const LineState& s = lines[line];
    if (!s.requested) {
      return EPERM;
    }
    reply.value = effective(s) ? 1 : 0;
    return 0;
  }

  int gpio_write(std::uint32_t line, bool level) {
    if (line >= MAX_LINES) {
      return EINVAL;
    }
    int err = 0;
    change_line(static_cast<int>(line), [&](LineState& s) {
      if (!s.requested || s.setup != proto::LineSetup::output) {
        err = EPERM;
        return;
      }
      s.driven = level;
    });
    if (err != 0) {
      return err;
    }
    if (trace.on()) {
      trace.event(gpio_name(static_cast<int>(line)), "write", level ? "1" : "0");
    }
    tell_owner(static_cast<int>(line), level);
    return 0;
  }

  int gpio_wait_edge(std::uint32_t line, std::uint32_t timeout_ms, std::uint64_t seen,
                     proto::Reply& reply) {
    if (line >= MAX_LINES) {
      return EINVAL;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(gpio_mutex);
    const bool got = edge_cond.wait_until(
        lock, deadline, [&] { return stopping.load() || lines[line].falling_edges > seen; });
    if (stopping.load()) {
      return ECONNRESET;
    }
    reply.value = got ? 1 : 0;
    reply.count = lines[line].falling_edges;
    return 0;
  }

  // Answers once the line reads `level`, at the time-out, or when the program ends the wait with
  // a packet on the same connection (any packet: the program sends only gpio_wait_cancel). The
  // serving thread sleeps meanwhile; only a change of the line wakes it.
  int gpio_wait_level(Connection& connection, const proto::Request& request, proto::Reply& reply) {
    const std::uint32_t line = request.value;
    const bool level = request.flag != 0;
    if (line >= MAX_LINES) {
      return EINVAL;
    }
    if (connection.level_fd < 0) {
      connection.level_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (connection.level_fd < 0) {
        return errno;
      }
    }
    std::uint64_t count;
    (void)!::read(connection.level_fd, &count, sizeof(count));  // what an earlier wait left
    {
      std::lock_guard lock(gpio_mutex);
      if (!lines[line].requested) {
        return EPERM;
      }
      if (effective(lines[line]) == level) {
        reply.value = 1;
        return 0;
      }
      level_waiters[line].push_back(connection.level_fd);
      ++level_waits_begun[line];
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(request.value2);
    bool reached = false;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        break;
      }
      pollfd fds[2] = {{connection.fd, POLLIN, 0}, {connection.level_fd, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000))) < 0 &&
          errno != EINTR) {
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        (void)!::read(connection.level_fd, &count, sizeof(count));
        std::lock_guard lock(gpio_mutex);
        if (effective(lines[line]) == level) {
          reached = true;
          break;
        }
      }
      if (fds[0].revents != 0) {
        if ((fds[0].revents & POLLIN) != 0) {
          proto::Request cancel;
          (void)!::recv(connection.fd, &cancel, sizeof(cancel), MSG_DONTWAIT);
        }
        break;  // ended by the program, or the connection closed
      }
    }
    {
      std::lock_guard lock(gpio_mutex);
      std::erase(level_waiters[line], connection.level_fd);
    }
    if (stopping.load()) {
      return ECONNRESET;
    }
    reply.value = reached ? 1 : 0;
    return 0;
  }

  int gpio_release(std::uint32_t line) {
    if (line >= MAX_LINES) {
      return EINVAL;
    }
    {
      std::lock_guard lock(gpio_mutex);
      lines[line].requested = false;
    }
    if (trace.on()) {
      trace.event(gpio_name(static_cast<int>(line)), "release");
    }
    return 0;
  }

  // --- SPI --------------------------------------------------------------------------------

  SpiState* find_spi(const proto::Request& request) {
    auto found = spi.find(SpiAddress{request.bus, request.device});
    return found == spi.end() ? nullptr : &found->second;
  }

  int spi_call(const proto::Request& request, std::span<const std::uint8_t> out,
               std::vector<std::uint8_t>& in, std::size_t& in_length, proto::Reply& reply) {
    SpiState* device = find_spi(request);
    if (device == nullptr) {
      return ENOENT;
    }
    const int bus = request.bus;
    const int cs = request.device;
    std::lock_guard bus_lock(*device->bus_mutex);
    switch (request.op) {
      case proto::Op::spi_open:
        if (trace.on()) {
          trace.event("spi" + std::to_string(bus) + "." + std::to_string(cs), "open");
        }
        return 0;
      case proto::Op::spi_set_speed:
        device->speed = request.value;
        if (trace.on()) {
          trace.event("spi" + std::to_string(bus) + "." + std::to_string(cs), "speed",
                      std::to_string(request.value));
        }
        return 0;
      case proto::Op::spi_get_speed:
        reply.value = device->speed;
        return 0;
      case proto::Op::spi_set_mode:
        if (request.value > 3) {
          return EINVAL;
        }
        device->mode = static_cast<std::uint8_t>(request.value);
        if (trace.on()) {
          trace.event("spi" + std::to_string(bus) + "." + std::to_string(cs), "mode",
                      std::to_string(request.value));
        }
        return 0;
      default:
        break;
    }
    SpiKind kind;
    std::size_t length;
    std::span<const std::uint8_t> clocked_out = out;
    std::vector<std::uint8_t> zeros;
    if (request.op == proto::Op::spi_write) {
      kind = SpiKind::write;
      length = out.size();
    } else if (request.op == proto::Op::spi_xfer) {
      kind = SpiKind::xfer;
      length = out.size();
    } else if (request.op == proto::Op::spi_read) {
      kind = SpiKind::read;
      length = request.value;
      if (length > proto::MAX_PAYLOAD) {
        return EMSGSIZE;
      }
      zeros.assign(length, 0);
      clocked_out = zeros;
    } else {
      return EINVAL;
    }
    std::fill_n(in.begin(), length, 0);
    std::span<std::uint8_t> clocked_in(in.data(), length);
    try {
      std::lock_guard lock(device->owner->call_mutex);
      device->owner->model->spi_transfer(SpiAddress{bus, cs}, kind, clocked_out, clocked_in);
    } catch (const std::exception&) {
      return EIO;
    }
    if (trace.on()) {
      if (kind == SpiKind::write) {
        trace.spi(bus, cs, "write", out);
      } else if (kind == SpiKind::read) {
        trace.spi(bus, cs, "read", clocked_in);
      } else {
        trace.spi(bus, cs, "xfer", out, clocked_in, true);
      }
    }
    in_length = kind == SpiKind::write ? 0 : length;
    return 0;
  }

  // --- control ----------------------------------------------------------------------------

  std::string control(const std::vector<std::string>& args) {
    if (args.empty()) {
      throw std::invalid_argument("no command");
    }
    const std::string& command = args[0];
    auto need = [&](std::size_t n) {
      if (args.size() != n) {
        throw std::invalid_argument("wrong number of arguments for " + command);
      }
    };
    if (command == "ping") {
      return "pong";
    }
    if (command == "models") {
      std::string text;
      for (auto& slot : slots) {
        text.append(slot->model->name()).append("\n");
      }
      return text;
    }
    if (command == "lines") {
      std::string text;
      std::lock_guard lock(gpio_mutex);
      for (int line = 0; line < MAX_LINES; ++line) {
        const LineState& s = lines[line];
        if (!s.setup && !s.owner && !s.external) {
          continue;
        }
        text.append(std::to_string(line))
            .append(" ")
            .append(s.setup ? setup_name(*s.setup) : "unrequested")
            .append(" ")
            .append(effective(s) ? "1" : "0")
            .append("\n");
      }
      return text;
    }
    if (command == "read") {
      need(2);
      return level(parse_line(args[1])) ? "1" : "0";
    }
    if (command == "drive" || command == "undrive") {
      need(command == "drive" ? 3 : 2);
      const int line = parse_line(args[1]);
      std::optional<bool> value;
      if (command == "drive") {
        value = parse_level(args[2]);
      }
      change_line(line, [&](LineState& s) { s.external = value; });
      if (trace.on()) {
        trace.event(gpio_name(line), command, value ? (*value ? "1" : "0") : "");
      }
      return "OK";
    }
    if (command == "trace") {
      if (args.size() >= 2 && args[1] == "off" && args.size() == 2) {
        trace.stop();
        return "OK";
      }
      if (args.size() >= 2 && args[1] == "on" && args.size() <= 3) {
        const std::string path = args.size() == 3 ? args[2] : dir + "/trace.log";
        try {
          trace.start(path);
        } catch (const std::runtime_error& e) {
          throw std::invalid_argument(e.what());
        }
        return path;
      }
      throw std::invalid_argument("trace on [<path>] | trace off");
    }
    if (command == "cpu_temp") {
      need(2);
      std::lock_guard lock(sensor_mutex);
      if (!board_cpu) {
        throw std::invalid_argument("the simulator does not serve");
      }
      if (args[1] == "unreadable") {
        board_cpu->unreadable();
      } else {
        board_cpu->set(parse_knob_number("cpu_temp", args[1]));
      }
      return "OK";
    }
    if (command == "model") {
      if (args.size() < 2) {
        throw std::invalid_argument("model <name>[#<n>] <args...>");
      }
      Slot* slot = find_slot(args[1]);
      if (slot == nullptr) {
        throw std::invalid_argument("no model " + args[1]);
      }
      std::lock_guard lock(slot->call_mutex);
      return slot->model->command(std::vector<std::string>(args.begin() + 2, args.end()));
    }
    throw std::invalid_argument("unknown command " + command);
  }

  // "<name>" or "<name>#<n>": the first, or the n-th (from 0), model of that name as they were
  // listed; null when there is none.
  Slot* find_slot(std::string_view ref) {
    const std::size_t hash = ref.find('#');
    const std::string_view name = ref.substr(0, hash);
    std::size_t index = 0;
    if (hash != std::string_view::npos) {
      const std::string_view number = ref.substr(hash + 1);
      if (number.empty() || number.size() > 3 ||
          number.find_first_not_of("0123456789") != std::string_view::npos) {
        return nullptr;
      }
      index = std::stoul(std::string(number));
    }
    for (auto& slot : slots) {
      if (slot->model->name() == name && index-- == 0) {
        return slot.get();
      }
    }
    return nullptr;
  }

  // --- timers -----------------------------------------------------------------------------

  void schedule(Clock::time_point when, Slot* slot, std::function<void()> action) {
    std::lock_guard lock(timer_mutex);
    timers.emplace(when, Timer{slot, std::move(action)});
    timer_cond.notify_all();
  }

  void run_timers() {
    std::unique_lock lock(timer_mutex);
    while (!stopping.load()) {
      if (timers.empty()) {
        timer_cond.wait(lock);
        continue;
      }
      const auto first = timers.begin();
      if (Clock::now() < first->first) {
        timer_cond.wait_until(lock, first->first);
        continue;
      }
      Timer timer = std::move(first->second);
      timers.erase(first);
      lock.unlock();
      {
        std::lock_guard call(timer.slot->call_mutex);
        timer.action();
      }
      lock.lock();
    }
  }

  // --- serving ----------------------------------------------------------------------------

  void serve(Connection& connection) {
    std::vector<std::uint8_t> in_buffer(sizeof(proto::Request) + proto::MAX_PAYLOAD);
    std::vector<std::uint8_t> out_buffer(proto::MAX_PAYLOAD);
    for (;;) {
      const ssize_t n = ::recv(connection.fd, in_buffer.data(), in_buffer.size(), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < static_cast<ssize_t>(sizeof(proto::Request))) {
        break;  // closed, stopped or not our peer
      }
      proto::Request request;
      std::memcpy(&request, in_buffer.data(), sizeof(request));
      std::span<const std::uint8_t> payload(in_buffer.data() + sizeof(request),
                                            static_cast<std::size_t>(n) - sizeof(request));
      if (request.op == proto::Op::gpio_wait_cancel) {
        continue;  // the wait it was to end has answered already
      }
      proto::Reply reply{};
      std::size_t out_length = 0;
      reply.status = request.op == proto::Op::gpio_wait_level
                         ? gpio_wait_level(connection, request, reply)
                         : handle(request, payload, reply, out_buffer, out_length);
      if (reply.status != 0) {
        out_length = 0;
      }
      iovec parts[2] = {{&reply, sizeof(reply)}, {out_buffer.data(), out_length}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = out_length > 0 ? 2 : 1;
      if (::sendmsg(connection.fd, &message, MSG_NOSIGNAL) < 0) {
        break;
      }
    }
    connection.done = true;
  }

  int handle(const proto::Request& request, std::span<const std::uint8_t> payload,
             proto::Reply& reply, std::vector<std::uint8_t>& out, std::size_t& out_length) {
    switch (request.op) {
      case proto::Op::spi_open:
      case proto::Op::spi_set_speed:
      case proto::Op::spi_get_speed:
      case proto::Op::spi_set_mode:
      case proto::Op::spi_write:
      case proto::Op::spi_read:
      case proto::Op::spi_xfer:
        return spi_call(request, payload, out, out_length, reply);
      case proto::Op::gpio_request:
        return gpio_request(request.value, static_cast<proto::LineSetup>(request.flag),
                            request.value2 != 0, reply);
      case proto::Op::gpio_read:
        return gpio_read(request.value, reply);
      case proto::Op::gpio_write:
        return gpio_write(request.value, request.value2 != 0);
      case proto::Op::gpio_wait_edge:
        return gpio_wait_edge(request.value, request.value2, request.count, reply);
      case proto::Op::gpio_release:
        return gpio_release(request.value);
      case proto::Op::gpio_wait_level:  // served by serve(), which has the connection
      case proto::Op::gpio_wait_cancel:
        return EINVAL;
      case proto::Op::control: {
        std::vector<std::string> args;
        std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        while (!text.empty()) {
          const auto end = text.find('\0');
          args.emplace_back(text.substr(0, end));
          text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
        std::string answer;
        int status = 0;
        try {
          answer = control(args);
        } catch (const std::exception& e) {
          answer = e.what();
          status = EINVAL;
        }
        out_length = std::min(answer.size(), out.size());
        std::memcpy(out.data(), answer.data(), out_length);
        reply.value = static_cast<std::uint32_t>(status);
        return 0;  // the reply carries the text either way; value tells success
      }
    }
    return EINVAL;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        break;
      }
      if (stopping.load()) {
        break;
      }
      if (!(fds[0].revents & POLLIN)) {
        continue;
      }
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::lock_guard lock(connections_mutex);
      reap_locked();
      if (stopping.load()) {
        ::close(fd);
        break;
      }
      auto& connection = connections.emplace_back(std::make_unique<Connection>());
      connection->fd = fd;
      Connection* c = connection.get();
      connection->thread = std::thread([this, c] { serve(*c); });
    }
  }

  static void close_connection(Connection& connection) {
    ::close(connection.fd);
    if (connection.level_fd >= 0) {
      ::close(connection.level_fd);
    }
  }

  void reap_locked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        close_connection(**it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void start() {
    if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
      throw std::runtime_error("device simulator socket path too long: " + socket);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    // A socket left by a simulator that died is removed; a live one is not taken over.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(probe);
      if (live) {
        throw std::runtime_error("a device simulator already serves " + socket);
      }
    }
    ::unlink(socket.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd, 64) != 0) {
      const std::string reason = std::strerror(errno);
      if (listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
      }
      throw std::runtime_error("cannot serve the device simulator on " + socket + ": " + reason);
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    stopping = false;
    timer_thread = std::thread([this] { run_timers(); });
    accept_thread = std::thread([this] { accept_loop(); });
    {
      std::lock_guard lock(sensor_mutex);
      board_cpu.emplace(dir);
    }
    started = true;
  }

  void stop() {
    if (!started) {
      return;
    }
    started = false;
    stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
    accept_thread.join();
    ::close(listen_fd);
    ::unlink(socket.c_str());
    {
      std::lock_guard lock(gpio_mutex);
      edge_cond.notify_all();
    }
    {
      std::lock_guard lock(timer_mutex);
      timer_cond.notify_all();
    }
    timer_thread.join();
    std::lock_guard lock(connections_mutex);
    for (auto& connection : connections) {
      ::shutdown(connection->fd, SHUT_RDWR);
    }
    for (auto& connection : connections) {
      connection->thread.join();
      close_connection(*connection);
    }
    connections.clear();
    ::close(wake_fd);
    listen_fd = wake_fd = -1;
    std::lock_guard sensor_lock(sensor_mutex);
    board_cpu.reset();
  }

  const std::string dir;
  const std::string socket;
  Trace trace;
  std::mutex sensor_mutex;  // guards board_cpu
  std::optional<BoardCpu> board_cpu;
  std::vector<std::unique_ptr<Slot>> slots;
  std::map<int, std::unique_ptr<std::mutex>> bus_mutexes;  // one transfer at a time per bus
  std::map<SpiAddress, SpiState> spi;                      // each guarded by its bus mutex

  std::mutex gpio_mutex;  // guards lines
  std::condition_variable edge_cond;
  std::array<LineState, MAX_LINES> lines;
  std::array<std::vector<int>, MAX_LINES> level_waiters;  // level_fd of each wait on the line
  std::array<std::uint64_t, MAX_LINES> level_waits_begun{};

  std::mutex timer_mutex;  // guards timers
  std::condition_variable timer_cond;
  std::multimap<Clock::time_point, Timer> timers;
  std::thread timer_thread;

  std::atomic<bool> stopping{false};
  bool started = false;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread accept_thread;
  std::mutex connections_mutex;  // guards connections
  std::list<std::unique_ptr<Connection>> connections;
};

DeviceSimulator::DeviceSimulator(std::string dir, std::vector<std::unique_ptr<DeviceModel>> models)
    : _impl(std::make_unique<Impl>(std::move(dir), std::move(models))) {}

DeviceSimulator::~DeviceSimulator() {
  stop();
}

void DeviceSimulator::start() {
  _impl->start();
}
void DeviceSimulator::stop() {
  _impl->stop();
}
const std::string& DeviceSimulator::socket_path() const {
  return _impl->socket;
}
Trace& DeviceSimulator::trace() {
  return _impl->trace;
}

std::string DeviceSimulator::control(const std::vector<std::string>& args) {
  return _impl->control(args);
}

std::uint64_t DeviceSimulator::level_waits_begun(int line) {
  if (line < 0 || line >= MAX_LINES) {
    throw std::invalid_argument("no GPIO line " + std::to_string(line));
  }
  std::lock_guard lock(_impl->gpio_mutex);
  return _impl->level_waits_begun[static_cast<std::size_t>(line)];
}

DeviceModel* DeviceSimulator::model(std::string_view name) {
  Impl::Slot* slot = _impl->find_slot(name);
  return slot == nullptr ? nullptr : slot->model.get();
}

}  // namespace dcf::sim
