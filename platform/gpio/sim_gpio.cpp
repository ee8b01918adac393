#include "platform/gpio/sim_gpio.hpp"

#include <cerrno>

#include "platform/errors.hpp"
#include "platform/fork_guard.hpp"
#include "platform/sim/sim_client.hpp"

namespace dcf::platform {

std::unique_ptr<GpioLine> SimGpioLine::output(const std::string& dir, int line, bool initial_high) {
  std::unique_ptr<SimGpioLine> made(new SimGpioLine(dir, line));
  made->request(sim::LineSetup::output, initial_high);
  return made;
}

std::unique_ptr<GpioLine> SimGpioLine::input(const std::string& dir, int line, GpioPull pull) {
  std::unique_ptr<SimGpioLine> made(new SimGpioLine(dir, line));
  made->request(pull == GpioPull::up ? sim::LineSetup::input_pull_up : sim::LineSetup::input,
                false);
  return made;
}

SimGpioLine::~SimGpioLine() {
  try {
    release();
  } catch (const std::exception&) {
    // The simulator is gone: nothing is left to give back.
  }
}

void SimGpioLine::fail(const char* what, int err) const {
  throw dcf::OSError(
      err, "GPIO line " + std::to_string(_line) + ": " + what + ": " + sim::error_text(err));
}

void SimGpioLine::request(sim::LineSetup setup, bool initial_high) {
  if (_line < 0) {
    fail("cannot request", EINVAL);
  }
  sim::Request request{sim::Op::gpio_request,
                       0,
                       0,
                       static_cast<std::uint8_t>(setup),
                       static_cast<std::uint32_t>(_line),
                       initial_high ? 1u : 0u,
                       0,
                       0};
  sim::Reply reply{};
  if (sim::process_connection().call(_dir, request, {}, reply) != 0) {
    // No simulator, or it refused the line: as if the chip had no such line.
    fail(setup == sim::LineSetup::output ? "cannot request as output" : "cannot request as input",
         ENOENT);
  }
  _edges_seen = reply.count;
  _owner_pid = current_pid();
}

sim::Reply SimGpioLine::call(const char* what, sim::Op op, std::uint32_t value2) {
  if (_released) {
    fail(what, EBADF);
  }
  sim::Request request{op, 0, 0, 0, static_cast<std::uint32_t>(_line), value2, 0, 0};
  sim::Reply reply{};
  if (const int err = sim::process_connection().call(_dir, request, {}, reply)) {
    fail(what, err);
  }
  return reply;
}

bool SimGpioLine::read() {
  return call("cannot read", sim::Op::gpio_read).value != 0;
}

void SimGpioLine::write(bool high) {
  call("cannot drive", sim::Op::gpio_write, high ? 1 : 0);
}

bool SimGpioLine::wait_falling_edge(std::chrono::nanoseconds timeout) {
  if (_released) {
    fail("cannot wait for an edge", EBADF);
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(timeout, std::chrono::nanoseconds::zero()));
  sim::Connection connection(ms + std::chrono::seconds(5));
  sim::Request request{sim::Op::gpio_wait_edge,
                       0,
                       0,
                       0,
                       static_cast<std::uint32_t>(_line),
                       static_cast<std::uint32_t>(ms.count()),
                       0,
                       _edges_seen.load()};
  sim::Reply reply{};
  if (const int err = connection.call(_dir, request, {}, reply)) {
    fail("cannot wait for an edge", err);
  }
  if (reply.value == 0) {
    return false;
  }
  _edges_seen.fetch_add(1);
  return true;
}

void SimGpioLine::release() {
  if (_released) {
    return;
  }
  _released = true;
  if (_owner_pid != current_pid()) {
    return;  // a forked child's copy: the line stays with the process that requested it
  }
  sim::Request request{sim::Op::gpio_release, 0, 0, 0, static_cast<std::uint32_t>(_line), 0, 0, 0};
  sim::Reply reply{};
  sim::process_connection().call(_dir, request, {}, reply);
}

}  // namespace dcf::platform
