#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bluetooth/dbus/connection.hpp"
#include "bluetooth/dbus/message_io.hpp"
#include "bluetooth/dbus/value.hpp"

struct sd_bus_slot;

namespace dcf::bluetooth::dbus {

class MethodCall;
class PendingReply;

// Runs one method: the arguments fit the declared input signature; the result must fit the
// declared output signature. A DBusException becomes an error reply of its name and message;
// any other exception an "org.freedesktop.DBus.Error.Failed" reply with its text.
using MethodHandler = std::function<Values(MethodCall&)>;

struct MethodDeclaration {
  std::string interface;
  std::string member;
  std::string in_signature;
  std::vector<std::string> in_names;  // one per complete type of in_signature
  std::string out_signature;
  std::vector<std::string> out_names;  // none, or one per complete type of out_signature
  MethodHandler handler;
};

struct SignalDeclaration {
  std::string interface;
  std::string member;
  std::string signature;
  std::vector<std::string> names;  // one per complete type of signature
};

// The answer to a call whose handler deferred it; send it on the loop thread. One left
// unanswered is answered "org.freedesktop.DBus.Error.NoReply" when destroyed.
class PendingReply {
 public:
  PendingReply() = default;
  ~PendingReply();
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&& other) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Whether an answer is still owed.
  bool pending() const { return _call.get() != nullptr; }
  void reply(const Values& values);
  void fail(const DBusException& error);

 private:
  friend class MethodCall;
  PendingReply(detail::MessageRef call, std::string out_signature, std::string member)
      : _call(std::move(call)),
        _out_signature(std::move(out_signature)),
        _member(std::move(member)) {}

  detail::MessageRef _call;
  std::string _out_signature;
  std::string _member;
};

// One incoming call, as a handler sees it.
class MethodCall {
 public:
  const std::string& sender() const { return _sender; }
  const std::string& path() const { return _path; }
  const std::string& interface() const { return _interface; }
  const std::string& member() const { return _member; }
  const Values& args() const { return _args; }
  const Value& arg(std::size_t i) const { return _args.at(i); }

  // Takes over the answer: what the handler returns is not sent, the returned handle answers.
  PendingReply defer();
  bool deferred() const { return _deferred; }

 private:
  friend class ExportedObject;
  MethodCall(sd_bus_message* message, const MethodDeclaration& declaration, Values args);

  sd_bus_message* _message;
  const MethodDeclaration& _declaration;
  std::string _sender;
  std::string _path;
  std::string _interface;
  std::string _member;
  Values _args;
  bool _deferred = false;
};

// An object exported on a connection at one path. Every call to the path reaches it first and
// is answered from its declarations: a declared method runs its handler (arguments that do not
// fit its input signature are refused with "org.freedesktop.DBus.Error.InvalidArgs" naming the
// expected signature), "Introspect" of "org.freedesktop.DBus.Introspectable" describes the
// declarations, and anything else is "org.freedesktop.DBus.Error.UnknownMethod" (also the
// members of "org.freedesktop.DBus.Properties" that are not declared).
//
// A derived class declares members in its constructor; handlers that call virtual functions let
// further derived classes redefine a member under the declaration they inherit.
class ExportedObject {
 public:
  virtual ~ExportedObject();
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

  const std::string& object_path() const { return _object_path; }
  Connection& connection() const { return _connection; }

  // The introspection document of the object.
  std::string introspect() const;

 protected:
  // Exports the object at once. Throws dcf::ValueError for an invalid path or one where this
  // connection already exports an object, DBusException when sd-bus refuses the export.
  ExportedObject(Connection& connection, std::string path);

  // Throws dcf::ValueError for an invalid signature or names that do not match it.
  void declare_method(MethodDeclaration declaration);
  void declare_signal(SignalDeclaration declaration);
  // Emits a declared signal from this object; dcf::ValueError for an undeclared one.
  void emit_signal(std::string_view interface, std::string_view member, const Values& args);

 private:
  static int on_message(sd_bus_message* message, void* userdata, sd_bus_error* error);
  void dispatch(sd_bus_message* message);
  const MethodDeclaration* find_method(const char* interface, const char* member) const;

  Connection& _connection;
  std::string _object_path;
  sd_bus_slot* _slot = nullptr;
  std::vector<MethodDeclaration> _methods;
  std::vector<SignalDeclaration> _signals;
};

}  // namespace dcf::bluetooth::dbus
