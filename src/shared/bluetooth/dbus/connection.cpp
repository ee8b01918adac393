#include "bluetooth/dbus/connection.hpp"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

#include "bluetooth/dbus/message_io.hpp"
#include "toolbox/errors.hpp"

namespace dcf::bluetooth::dbus {
namespace {

const char* or_null(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

std::uint64_t usec(std::chrono::milliseconds timeout) {
  return static_cast<std::uint64_t>(timeout.count()) * 1000;
}

detail::MessageRef new_call(sd_bus* bus, const Address& to, const Values& args) {
  detail::MessageRef m;
  detail::check(
      sd_bus_message_new_method_call(bus, m.out(), or_null(to.destination), to.path.c_str(),
                                     or_null(to.interface), to.member.c_str()),
      "making a method call");
  detail::append_values(m.get(), args);
  return m;
}

// Errors of our own handlers must not unwind through sd-bus: they are written to standard
// error, as a library would report an error in a call-back that it cannot hand to anyone.
void report_handler_failure(const char* what) {
  std::fprintf(stderr, "D-Bus %s failed: %s\n", what, dcf::current_error_text().c_str());
  std::fflush(stderr);
}

struct PendingCall {
  ReplyHandler on_reply;
  ErrorHandler on_error;
};

int on_call_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(userdata);
  try {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      pending->on_error(detail::error_of(sd_bus_message_get_error(reply)));
    } else {
      Values values;
      try {
        values = detail::read_values(reply);
      } catch (const DBusException& e) {
        pending->on_error(e);
        return 1;
      }
      pending->on_reply(std::move(values));
    }
  } catch (...) {
    report_handler_failure("reply handler");
  }
  return 1;
}

void delete_pending(void* userdata) {
  delete static_cast<PendingCall*>(userdata);
}

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* handler = static_cast<SignalHandler*>(userdata);
  try {
    Signal signal;
    signal.sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
    signal.path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    signal.interface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
    signal.member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    signal.args = detail::read_values(m);
    (*handler)(signal);
  } catch (...) {
    report_handler_failure("signal handler");
  }
  return 0;  // other subscribers see it too
}

// A value in a match rule, quoted as the rules require.
void append_rule(std::string& rule, const char* key, const std::string& value) {
  if (value.empty()) {
    return;
  }
  rule += ",";
  rule += key;
  rule += "='";
  for (char c : value) {
    if (c == '\'') {
      rule += "'\\''";
    } else {
      rule += c;
    }
  }
  rule += "'";
}

void check_open(int r, sd_bus* bus, const std::string& what) {
  if (r < 0) {
    sd_bus_unref(bus);
    throw dcf::ConnectionError("cannot connect to " + what + ": " + std::strerror(-r));
  }
}

}  // namespace

Subscription::Subscription(sd_bus_slot* slot, std::unique_ptr<SignalHandler> handler)
    : _slot(slot), _handler(std::move(handler)) {}

Subscription::~Subscription() {
  reset();
}

Subscription::Subscription(Subscription&& other) noexcept
    : _slot(other._slot), _handler(std::move(other._handler)) {
  other._slot = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    _slot = other._slot;
    _handler = std::move(other._handler);
    other._slot = nullptr;
  }
  return *this;
}

void Subscription::reset() {
  _slot = sd_bus_slot_unref(_slot);
  _handler.reset();
}

std::unique_ptr<Connection> Connection::open_system() {
  sd_bus* bus = nullptr;
  check_open(sd_bus_open_system(&bus), bus, "the system bus");
  return std::unique_ptr<Connection>(new Connection(bus));
}

std::unique_ptr<Connection> Connection::open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) {
    r = sd_bus_set_address(bus, address.c_str());
  }
  if (r >= 0) {
    r = sd_bus_set_bus_client(bus, 1);
  }
  if (r >= 0) {
    r = sd_bus_start(bus);
  }
  check_open(r, bus, "the bus at " + address);
  return std::unique_ptr<Connection>(new Connection(bus));
}

Connection::~Connection() {
  sd_bus_flush_close_unref(_bus);
}

std::string Connection::unique_name() const {
  const char* name = nullptr;
  detail::check(sd_bus_get_unique_name(_bus, &name), "reading the connection's unique name");
  return name;
}

void Connection::request_name(const std::string& name) {
  const int r = sd_bus_request_name(_bus, name.c_str(), 0);
  if (r < 0) {
    throw DBusException(ERROR_FAILED, "cannot own the name " + name + ": " + std::strerror(-r));
  }
}

void Connection::release_name(const std::string& name) {
  detail::check(sd_bus_release_name(_bus, name.c_str()), "releasing a bus name");
}

Values Connection::call(const Address& to, const Values& args, std::chrono::milliseconds timeout) {
  detail::MessageRef m = new_call(_bus, to, args);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  detail::MessageRef reply;
  const int r = sd_bus_call(_bus, m.get(), usec(timeout), &error, reply.out());
  if (r < 0) {
    DBusException failure = sd_bus_error_is_set(&error)
                                ? detail::error_of(&error)
                                : DBusException(ERROR_FAILED, std::strerror(-r));
    sd_bus_error_free(&error);
    throw failure;
  }
  return detail::read_values(reply.get());
}

void Connection::call_async(const Address& to, const Values& args, ReplyHandler on_reply,
                            ErrorHandler on_error, std::chrono::milliseconds timeout) {
  detail::MessageRef m = new_call(_bus, to, args);
  auto pending =
      std::make_unique<PendingCall>(PendingCall{std::move(on_reply), std::move(on_error)});
  sd_bus_slot* slot = nullptr;
  detail::check(
      sd_bus_call_async(_bus, &slot, m.get(), on_call_reply, pending.get(), usec(timeout)),
      "sending a method call");
  // The slot lives until the reply has been handled (or the connection ends), then frees the
  // handlers.
  sd_bus_slot_set_destroy_callback(slot, delete_pending);
  pending.release();
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

void Connection::call_no_reply(const Address& to, const Values& args) {
  detail::MessageRef m = new_call(_bus, to, args);
  detail::check(sd_bus_message_set_expect_reply(m.get(), 0), "marking a call without reply");
  detail::check(sd_bus_send(_bus, m.get(), nullptr), "sending a method call");
}

void Connection::emit_signal(const Address& from, const Values& args) {
  detail::MessageRef m;
  detail::check(sd_bus_message_new_signal(_bus, m.out(), from.path.c_str(), from.interface.c_str(),
                                          from.member.c_str()),
                "making a signal");
  if (!from.destination.empty()) {
    detail::check(sd_bus_message_set_destination(m.get(), from.destination.c_str()),
                  "addressing a signal");
  }
  detail::append_values(m.get(), args);
  detail::check(sd_bus_send(_bus, m.get(), nullptr), "sending a signal");
}

Subscription Connection::subscribe(const SignalMatch& match, SignalHandler handler) {
  std::string rule = "type='signal'";
  append_rule(rule, "sender", match.sender);
  append_rule(rule, "path", match.path);
  append_rule(rule, "interface", match.interface);
  append_rule(rule, "member", match.member);
  append_rule(rule, "arg0", match.arg0);
  auto owned = std::make_unique<SignalHandler>(std::move(handler));
  sd_bus_slot* slot = nullptr;
  detail::check(sd_bus_add_match(_bus, &slot, rule.c_str(), on_signal, owned.get()),
                "subscribing to a signal");
  return Subscription(slot, std::move(owned));
}

}  // namespace dcf::bluetooth::dbus
