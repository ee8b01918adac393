#pragma once

#include <string>

#include "bluetooth/dbus/error.hpp"

// The failures an exported GATT object reports to BlueZ, each with its D-Bus error name.
namespace dcf::bluetooth {

class InvalidArgsException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.freedesktop.DBus.Error.InvalidArgs";
  explicit InvalidArgsException(std::string message = {})
      : DBusException(NAME, std::move(message)) {}
};

class NotSupportedException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.bluez.Error.NotSupported";
  explicit NotSupportedException(std::string message = {})
      : DBusException(NAME, std::move(message)) {}
};

class NotPermittedException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.bluez.Error.NotPermitted";
  explicit NotPermittedException(std::string message = {})
      : DBusException(NAME, std::move(message)) {}
};

class NotAuthorizedException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.bluez.Error.NotAuthorized";
  explicit NotAuthorizedException(std::string message = {})
      : DBusException(NAME, std::move(message)) {}
};

class InvalidValueLengthException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.bluez.Error.InvalidValueLength";
  explicit InvalidValueLengthException(std::string message = {})
      : DBusException(NAME, std::move(message)) {}
};

class InvalidOffsetException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.bluez.Error.InvalidOffset";
  explicit InvalidOffsetException(std::string message = {})
      : DBusException(NAME, std::move(message)) {}
};

class FailedException : public dbus::DBusException {
 public:
  static constexpr const char* NAME = "org.bluez.Error.Failed";
  explicit FailedException(std::string message = {}) : DBusException(NAME, std::move(message)) {}
};

}  // namespace dcf::bluetooth
