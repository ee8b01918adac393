#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "bluetooth/dbus/error.hpp"
#include "bluetooth/dbus/value.hpp"

// Between Values and sd-bus messages; used inside this layer only.
namespace dcf::bluetooth::dbus::detail {

// Appends the values in order. Throws DBusException for a value the message refuses.
void append_values(sd_bus_message* message, const Values& values);

// Reads every remaining argument of the message. Throws DBusException (InvalidArgs) when the
// body cannot be read.
Values read_values(sd_bus_message* message);

// The message's full body signature ("" without arguments).
std::string body_signature(sd_bus_message* message);

// Throws DBusException for a negative sd-bus result: `what` names the step.
void check(int result, const char* what);

// The error an error reply carries.
DBusException error_of(const sd_bus_error* error);

// Owns one message reference.
class MessageRef {
 public:
  MessageRef() = default;
  explicit MessageRef(sd_bus_message* adopted) : _m(adopted) {}
  ~MessageRef() { sd_bus_message_unref(_m); }
  MessageRef(MessageRef&& other) noexcept : _m(other._m) { other._m = nullptr; }
  MessageRef& operator=(MessageRef&& other) noexcept {
    if (this != &other) {
      sd_bus_message_unref(_m);
      _m = other._m;
      other._m = nullptr;
    }
    return *this;
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;

  sd_bus_message* get() const { return _m; }
  sd_bus_message** out() { return &_m; }

 private:
  sd_bus_message* _m = nullptr;
};

}  // namespace dcf::bluetooth::dbus::detail
