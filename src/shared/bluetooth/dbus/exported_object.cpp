#include "bluetooth/dbus/exported_object.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <set>

#include "bluetooth/dbus/signature.hpp"
#include "toolbox/errors.hpp"

namespace dcf::bluetooth::dbus {
namespace {

constexpr const char* INTROSPECTABLE_IFACE = "org.freedesktop.DBus.Introspectable";

std::string joined_signature(const Values& values) {
  std::string signature;
  for (const auto& v : values) {
    signature += v.signature();
  }
  return signature;
}

void send_error(sd_bus_message* call, const std::string& name, const std::string& message) {
  sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name.c_str(), message.c_str());
  if (sd_bus_reply_method_error(call, &error) < 0) {
    // An error name the bus refuses: the caller still gets an answer.
    sd_bus_error failed = SD_BUS_ERROR_MAKE_CONST(ERROR_FAILED, message.c_str());
    sd_bus_reply_method_error(call, &failed);
  }
}

void send_reply(sd_bus_message* call, const std::string& out_signature, const std::string& member,
                const Values& values) {
  if (joined_signature(values) != out_signature) {
    send_error(call, ERROR_FAILED,
               "the reply of " + member + " does not fit its signature '" + out_signature + "'");
    return;
  }
  detail::MessageRef reply;
  try {
    detail::check(sd_bus_message_new_method_return(call, reply.out()), "making a reply");
    detail::append_values(reply.get(), values);
  } catch (const DBusException& e) {
    send_error(call, e.name(), e.message());
    return;
  }
  sd_bus_send(nullptr, reply.get(), nullptr);
}

void check_names(const std::string& signature, const std::vector<std::string>& names, bool may_omit,
                 const std::string& member) {
  const auto types = split_signature(signature);
  if (names.size() != types.size() && !(may_omit && names.empty())) {
    throw dcf::ValueError("declaration of " + member + ": " + std::to_string(names.size()) +
                          " argument names for the signature '" + signature + "'");
  }
}

void append_args(std::string& xml, const std::string& signature,
                 const std::vector<std::string>& names, const char* direction) {
  const auto types = split_signature(signature);
  for (std::size_t i = 0; i < types.size(); ++i) {
    xml += "      <arg";
    if (i < names.size()) {
      xml += " name=\"" + names[i] + "\"";
    }
    xml += " type=\"" + types[i] + "\"";
    if (direction != nullptr) {
      xml += std::string(" direction=\"") + direction + "\"";
    }
    xml += "/>\n";
  }
}

}  // namespace

// --- PendingReply ---------------------------------------------------------------------------

PendingReply::~PendingReply() {
  if (pending()) {
    send_error(_call.get(), ERROR_NO_REPLY, "the call was never answered");
  }
}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    if (pending()) {
      send_error(_call.get(), ERROR_NO_REPLY, "the call was never answered");
    }
    _call = std::move(other._call);
    _out_signature = std::move(other._out_signature);
    _member = std::move(other._member);
  }
  return *this;
}

void PendingReply::reply(const Values& values) {
  if (!pending()) {
    throw dcf::RuntimeError("the call of " + _member + " was answered already");
  }
  detail::MessageRef call = std::move(_call);
  send_reply(call.get(), _out_signature, _member, values);
}

void PendingReply::fail(const DBusException& error) {
  if (!pending()) {
    throw dcf::RuntimeError("the call of " + _member + " was answered already");
  }
  detail::MessageRef call = std::move(_call);
  send_error(call.get(), error.name(), error.message());
}

// --- MethodCall -----------------------------------------------------------------------------

MethodCall::MethodCall(sd_bus_message* message, const MethodDeclaration& declaration, Values args)
    : _message(message), _declaration(declaration), _args(std::move(args)) {
  const char* sender = sd_bus_message_get_sender(message);
  _sender = sender != nullptr ? sender : "";
  _path = sd_bus_message_get_path(message);
  _interface = declaration.interface;
  _member = declaration.member;
}

PendingReply MethodCall::defer() {
  if (_deferred) {
    throw dcf::RuntimeError("the call of " + _member + " was deferred already");
  }
  _deferred = true;
  return PendingReply(detail::MessageRef(sd_bus_message_ref(_message)), _declaration.out_signature,
                      _interface + "." + _member);
}

// --- ExportedObject -------------------------------------------------------------------------

ExportedObject::ExportedObject(Connection& connection, std::string path)
    : _connection(connection), _object_path(std::move(path)) {
  if (!is_object_path(_object_path)) {
    throw dcf::ValueError("invalid D-Bus object path '" + _object_path + "'");
  }
  if (_connection._objects.count(_object_path) > 0) {
    throw dcf::ValueError("an object is already exported at " + _object_path);
  }
  const int r =
      sd_bus_add_object(_connection.raw(), &_slot, _object_path.c_str(), on_message, this);
  if (r < 0) {
    throw DBusException(ERROR_FAILED,
                        "cannot export an object at " + _object_path + ": " + std::strerror(-r));
  }
  _connection._objects.emplace(_object_path, this);
}

ExportedObject::~ExportedObject() {
  sd_bus_slot_unref(_slot);
  _connection._objects.erase(_object_path);
}

void ExportedObject::declare_method(MethodDeclaration declaration) {
  const std::string name = declaration.interface + "." + declaration.member;
  check_names(declaration.in_signature, declaration.in_names, false, name);
  check_names(declaration.out_signature, declaration.out_names, true, name);
  for (auto& existing : _methods) {
    if (existing.interface == declaration.interface && existing.member == declaration.member) {
      existing = std::move(declaration);
      return;
    }
  }
  _methods.push_back(std::move(declaration));
}

void ExportedObject::declare_signal(SignalDeclaration declaration) {
  check_names(declaration.signature, declaration.names, false,
              declaration.interface + "." + declaration.member);
  _signals.push_back(std::move(declaration));
}

void ExportedObject::emit_signal(std::string_view interface, std::string_view member,
                                 const Values& args) {
  for (const auto& s : _signals) {
    if (s.interface == interface && s.member == member) {
      if (joined_signature(args) != s.signature) {
        throw dcf::ValueError("signal " + s.member + " takes '" + s.signature + "', not '" +
                              joined_signature(args) + "'");
      }
      _connection.emit_signal({"", _object_path, s.interface, s.member}, args);
      return;
    }
  }
  throw dcf::ValueError("undeclared signal " + std::string(interface) + "." + std::string(member));
}

const MethodDeclaration* ExportedObject::find_method(const char* interface,
                                                     const char* member) const {
  for (const auto& m : _methods) {
    if (m.member == member && (interface == nullptr || m.interface == interface)) {
      return &m;
    }
  }
  return nullptr;
}

int ExportedObject::on_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
  try {
    static_cast<ExportedObject*>(userdata)->dispatch(message);
  } catch (...) {
    send_error(message, ERROR_FAILED, dcf::current_error_text());
  }
  return 1;
}

void ExportedObject::dispatch(sd_bus_message* message) {
  const char* interface = sd_bus_message_get_interface(message);
  const char* member = sd_bus_message_get_member(message);
  const MethodDeclaration* method = find_method(interface, member);
  if (method == nullptr) {
    if (member != nullptr && std::strcmp(member, "Introspect") == 0 &&
        (interface == nullptr || std::strcmp(interface, INTROSPECTABLE_IFACE) == 0)) {
      send_reply(message, "s", "Introspect", {Value::string(introspect())});
      return;
    }
    send_error(message, ERROR_UNKNOWN_METHOD,
               std::string("Unknown method ") + (member ? member : "") + " or interface " +
                   (interface ? interface : "(none)") + ".");
    return;
  }
  const std::string signature = detail::body_signature(message);
  if (signature != method->in_signature) {
    send_error(message, ERROR_INVALID_ARGS,
               "Invalid arguments '" + signature + "' to call " + method->interface + "." +
                   method->member + "(), expecting '" + method->in_signature + "'.");
    return;
  }
  Values args;
  try {
    args = detail::read_values(message);
  } catch (const DBusException& e) {
    send_error(message, e.name(), e.message());
    return;
  }
  MethodCall call(message, *method, std::move(args));
  Values result;
  try {
    result = method->handler(call);
  } catch (const DBusException& e) {
    if (!call.deferred()) {
      send_error(message, e.name(), e.message());
    }
    return;
  } catch (...) {
    if (!call.deferred()) {
      send_error(message, ERROR_FAILED, dcf::current_error_text());
    }
    return;
  }
  if (!call.deferred()) {
    send_reply(message, method->out_signature, method->interface + "." + method->member, result);
  }
}

std::string ExportedObject::introspect() const {
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node name=\"" +
      _object_path + "\">\n";
  xml += "  <interface name=\"" + std::string(INTROSPECTABLE_IFACE) + "\">\n";
  xml +=
      "    <method name=\"Introspect\">\n      <arg name=\"xml_data\" type=\"s\" "
      "direction=\"out\"/>\n    </method>\n  </interface>\n";
  // Interfaces in the order of their first declaration, methods before signals.
  std::vector<std::string> interfaces;
  auto note = [&](const std::string& name) {
    for (const auto& i : interfaces) {
      if (i == name) {
        return;
      }
    }
    interfaces.push_back(name);
  };
  for (const auto& m : _methods) {
    note(m.interface);
  }
  for (const auto& s : _signals) {
    note(s.interface);
  }
  for (const auto& name : interfaces) {
    xml += "  <interface name=\"" + name + "\">\n";
    for (const auto& m : _methods) {
      if (m.interface == name) {
        xml += "    <method name=\"" + m.member + "\">\n";
        append_args(xml, m.in_signature, m.in_names, "in");
        append_args(xml, m.out_signature, m.out_names, "out");
        xml += "    </method>\n";
      }
    }
    for (const auto& s : _signals) {
      if (s.interface == name) {
        xml += "    <signal name=\"" + s.member + "\">\n";
        append_args(xml, s.signature, s.names, nullptr);
        xml += "    </signal>\n";
      }
    }
    xml += "  </interface>\n";
  }
  // The next element of every object exported below this one.
  const std::string prefix = _object_path == "/" ? "/" : _object_path + "/";
  std::set<std::string> children;
  for (auto it = _connection._objects.lower_bound(prefix);
       it != _connection._objects.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string rest = it->first.substr(prefix.size());
    if (!rest.empty()) {
      children.insert(rest.substr(0, rest.find('/')));
    }
  }
  for (const auto& child : children) {
    xml += "  <node name=\"" + child + "\"/>\n";
  }
  xml += "</node>\n";
  return xml;
}

}  // namespace dcf::bluetooth::dbus
