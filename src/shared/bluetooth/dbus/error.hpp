#pragma once

#include <string>
#include <string_view>

#include "toolbox/errors.hpp"

namespace dcf::bluetooth::dbus {

// Error names of the bus itself.
inline constexpr const char* ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* ERROR_NO_REPLY = "org.freedesktop.DBus.Error.NoReply";

// A D-Bus error: a call answered with an error reply, or an error that an exported member raises
// to answer its call with one. what() is the error as it prints, "<name>: <message>".
class DBusException : public dcf::Error {
 public:
  DBusException(std::string name, std::string message)
      : dcf::Error(name + ": " + message), _name(std::move(name)), _message(std::move(message)) {}

  // The error name, such as "org.bluez.Error.Failed".
  const std::string& name() const { return _name; }
  // The error's message text; may be empty.
  const std::string& message() const { return _message; }

 private:
  std::string _name;
  std::string _message;
};

}  // namespace dcf::bluetooth::dbus
