#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bluetooth/dbus/error.hpp"
#include "bluetooth/dbus/value.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace dcf::bluetooth::dbus {

class ExportedObject;

// Where a call or signal goes: bus name, object path, interface and member.
struct Address {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// What a signal subscription matches; empty fields match anything.
struct SignalMatch {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string arg0;  // the first argument, when it is a text
};

// A signal as a subscriber sees it.
struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Values args;
};

using ReplyHandler = std::function<void(Values)>;
using ErrorHandler = std::function<void(const DBusException&)>;
using SignalHandler = std::function<void(const Signal&)>;

// Ends a signal subscription when destroyed. Must not outlive its connection.
class Subscription {
 public:
  Subscription() = default;
  Subscription(sd_bus_slot* slot, std::unique_ptr<SignalHandler> handler);
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  void reset();
  sd_bus_slot* _slot = nullptr;
  std::unique_ptr<SignalHandler> _handler;
};

// One client connection to a message bus. sd-bus objects belong to one thread: make, use and
// destroy a connection, its exported objects and its subscriptions on the thread that serves it
// (MainLoop); only MainLoop::quit and MainLoop::post may come from other threads.
class Connection {
 public:
  // The default time a call waits for its reply (the bus's usual 25 s).
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{25000};

  // The system bus: the address in DBUS_SYSTEM_BUS_ADDRESS, else the system's own socket.
  // Throws dcf::ConnectionError when the bus cannot be reached.
  static std::unique_ptr<Connection> open_system();
  // The bus at `address` (such as "unix:path=/tmp/x/bus").
  static std::unique_ptr<Connection> open(const std::string& address);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // This connection's unique name (":1.42").
  std::string unique_name() const;

  // Takes a well-known name; throws DBusException when another connection owns it.
  void request_name(const std::string& name);
  void release_name(const std::string& name);

  // Calls a method and waits for its reply; throws DBusException for an error reply, a time-out
  // or a lost connection. Messages that arrive meanwhile are queued, not served: never wait
  // this way for something that needs this connection to serve a call first.
  Values call(const Address& to, const Values& args = {},
              std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Calls a method; the reply or the error reaches one of the handlers on the loop thread.
  void call_async(const Address& to, const Values& args, ReplyHandler on_reply,
                  ErrorHandler on_error, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  // Sends a method call that asks for no reply.
  void call_no_reply(const Address& to, const Values& args = {});
  // Emits a signal from `path` (to.destination empty for a broadcast).
  void emit_signal(const Address& from, const Values& args);
  // Calls `handler` on the loop thread for each matching signal while the subscription lives.
  Subscription subscribe(const SignalMatch& match, SignalHandler handler);

  sd_bus* raw() const { return _bus; }

 private:
  friend class ExportedObject;
  explicit Connection(sd_bus* bus) : _bus(bus) {}

  sd_bus* _bus;
  std::map<std::string, ExportedObject*> _objects;  // exported objects by path
};

}  // namespace dcf::bluetooth::dbus
