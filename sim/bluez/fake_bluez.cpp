#include "sim/bluez/fake_bluez.hpp"

#include <algorithm>
#include <sstream>

#include "toolbox/errors.hpp"

namespace dcf::sim::bluez {
namespace {

using bluetooth::dbus::Address;
using bluetooth::dbus::DBusException;
using bluetooth::dbus::InterfaceMap;
using bluetooth::dbus::MethodCall;
using bluetooth::dbus::PendingReply;
using bluetooth::dbus::PropertyMap;
using bluetooth::dbus::Value;
using bluetooth::dbus::Values;

constexpr const char* OM_IFACE = "org.freedesktop.DBus.ObjectManager";
constexpr const char* PROP_IFACE = "org.freedesktop.DBus.Properties";
constexpr const char* AGENT_MANAGER_IFACE = "org.bluez.AgentManager1";
constexpr const char* GATT_MANAGER_IFACE = "org.bluez.GattManager1";
constexpr const char* AD_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1";
constexpr const char* AD_IFACE = "org.bluez.LEAdvertisement1";
constexpr const char* AGENT_IFACE = "org.bluez.Agent1";
constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
constexpr const char* ERROR_DBUS_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";

const std::vector<std::string> CAPABILITIES = {
    "", "DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput", "KeyboardDisplay"};

std::string quoted(const std::string& text) {
  return bluetooth::dbus::repr(Value::string(text));
}

}  // namespace

// An object of BlueZ whose members the fake declares from outside.
class FakeBluez::Served : public bluetooth::dbus::ExportedObject {
 public:
  Served(bluetooth::dbus::Connection& bus, std::string path)
      : ExportedObject(bus, std::move(path)) {}
  using ExportedObject::declare_method;
};

FakeBluez::FakeBluez(bluetooth::dbus::Connection& bus, Trace& trace, Options options)
    : _bus(bus), _trace(trace), _options(options) {
  export_objects();
  _owner_changes = _bus.subscribe(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
       ""},
      [this](const bluetooth::dbus::Signal& signal) {
        // A client that leaves the bus takes its registrations with it.
        const std::string& name = signal.args.at(0).as_string();
        if (!name.empty() && name[0] == ':' && signal.args.at(2).as_string().empty()) {
          forget(name);
        }
      });
  if (!_options.absent) {
    take_name();
  }
}

FakeBluez::~FakeBluez() = default;

void FakeBluez::export_objects() {
  auto root = std::make_unique<Served>(_bus, "/");
  root->declare_method({OM_IFACE,
                        "GetManagedObjects",
                        "",
                        {},
                        "a{oa{sa{sv}}}",
                        {},
                        traced(std::string(OM_IFACE) + ".GetManagedObjects",
                               [this](MethodCall&) -> Values { return {listing()}; })});
  auto bluez = std::make_unique<Served>(_bus, "/org/bluez");
  bluez->declare_method({AGENT_MANAGER_IFACE,
                         "RegisterAgent",
                         "os",
                         {"agent", "capability"},
                         "",
                         {},
                         traced(std::string(AGENT_MANAGER_IFACE) + ".RegisterAgent",
                                [this](MethodCall& c) { return register_agent(c); })});
  bluez->declare_method({AGENT_MANAGER_IFACE,
                         "UnregisterAgent",
                         "o",
                         {"agent"},
                         "",
                         {},
                         traced(std::string(AGENT_MANAGER_IFACE) + ".UnregisterAgent",
                                [this](MethodCall& c) { return unregister_agent(c); })});
  bluez->declare_method({AGENT_MANAGER_IFACE,
                         "RequestDefaultAgent",
                         "o",
                         {"agent"},
                         "",
                         {},
                         traced(std::string(AGENT_MANAGER_IFACE) + ".RequestDefaultAgent",
                                [this](MethodCall& c) { return request_default_agent(c); })});
  auto adapter = std::make_unique<Served>(_bus, ADAPTER_PATH);
  adapter->declare_method({GATT_MANAGER_IFACE,
                           "RegisterApplication",
                           "oa{sv}",
                           {"application", "options"},
                           "",
                           {},
                           traced(std::string(GATT_MANAGER_IFACE) + ".RegisterApplication",
                                  [this](MethodCall& c) { return register_application(c); })});
  adapter->declare_method({AD_MANAGER_IFACE,
                           "RegisterAdvertisement",
                           "oa{sv}",
                           {"advertisement", "options"},
                           "",
                           {},
                           traced(std::string(AD_MANAGER_IFACE) + ".RegisterAdvertisement",
                                  [this](MethodCall& c) { return register_advertisement(c); })});
  adapter->declare_method({PROP_IFACE,
                           "Get",
                           "ss",
                           {"interface", "name"},
                           "v",
                           {"value"},
                           traced(std::string(PROP_IFACE) + ".Get",
                                  [this](MethodCall& c) { return get_adapter_property(c); })});
  adapter->declare_method({PROP_IFACE,
                           "Set",
                           "ssv",
                           {"interface", "name", "value"},
                           "",
                           {},
                           traced(std::string(PROP_IFACE) + ".Set",
                                  [this](MethodCall& c) { return set_adapter_property(c); })});
  _objects.push_back(std::move(root));
  _objects.push_back(std::move(bluez));
  _objects.push_back(std::move(adapter));
}

void FakeBluez::take_name() {
  _bus.request_name(BLUEZ_NAME);
  _owned = true;
  _trace.event("event", "name", "owned");
}

void FakeBluez::give_up_name() {
  forget_all();
  if (_owned) {
    _bus.release_name(BLUEZ_NAME);
    _owned = false;
  }
  _trace.event("event", "name", "released");
}

void FakeBluez::forget(const std::string& owner) {
  const auto gone = [&](const auto& item) { return item.owner == owner; };
  const std::size_t before = _agents.size() + _applications.size() + _advertisements.size();
  std::erase_if(_agents, gone);
  std::erase_if(_applications, gone);
  std::erase_if(_advertisements, gone);
  if (_default_agent && _default_agent->owner == owner) {
    _default_agent.reset();
  }
  if (before != _agents.size() + _applications.size() + _advertisements.size()) {
    _trace.event("event", "owner-gone", owner);
  }
}

void FakeBluez::forget_all() {
  _agents.clear();
  _default_agent.reset();
  _applications.clear();
  _advertisements.clear();
  _listings = 0;
}

Value FakeBluez::listing() {
  ++_listings;
  std::vector<std::pair<std::string, InterfaceMap>> objects;
  objects.push_back({"/org/bluez", {{AGENT_MANAGER_IFACE, {}}, {"org.bluez.ProfileManager1", {}}}});
  for (const auto& decoy : _decoys) {
    InterfaceMap interfaces;
    for (const auto& i : decoy.interfaces) {
      interfaces.push_back({i, {}});
    }
    objects.push_back({decoy.path, std::move(interfaces)});
  }
  if (_listings > _options.adapter_after) {
    objects.push_back(
        {ADAPTER_PATH,
         {{"org.freedesktop.DBus.Introspectable", {}},
          {ADAPTER_IFACE,
           {{"Address", Value::string("00:1A:7D:DA:71:13")},
            {"Name", Value::string("fake-bluez")},
            {"Powered", Value::boolean(true)},
            {"Pairable", Value::boolean(pairable())},
            {"PairableTimeout", Value::uint32(_pairing.timeout)}}},
          {PROP_IFACE, {}},
          {GATT_MANAGER_IFACE, {}},
          {AD_MANAGER_IFACE,
           {{"ActiveInstances", Value::byte(static_cast<std::uint8_t>(_advertisements.size()))},
            {"SupportedInstances", Value::byte(5)},
            {"SupportedIncludes", Value::strings(SUPPORTED_INCLUDES)}}}}});
    for (const auto& [name, p] : _phones) {
      objects.push_back({p.device,
                         {{"org.bluez.Device1",
                           {{"Address", Value::string(p.address)},
                            {"Paired", Value::boolean(p.paired)},
                            {"Bonded", Value::boolean(p.bonded)},
                            {"Trusted", Value::boolean(p.trusted)},
                            {"Connected", Value::boolean(true)},
                            {"Adapter", Value::object_path(ADAPTER_PATH)}}}}});
    }
  }
  std::vector<std::pair<Value, Value>> entries;
  for (auto& [path, interfaces] : objects) {
    entries.emplace_back(Value::object_path(path), bluetooth::dbus::to_value(interfaces));
  }
  return Value::dict("o", "a{sa{sv}}", std::move(entries));
}

// --- tracing ---------------------------------------------------------------------------------

void FakeBluez::trace_line(const char* direction, const char* kind, const std::string& path,
                           const std::string& label, const std::string& rest) {
  std::string line = path + " " + label;
  if (!rest.empty()) {
    line += " " + rest;
  }
  _trace.event(direction, kind, line);
}

bluetooth::dbus::MethodHandler FakeBluez::traced(std::string label,
                                                 bluetooth::dbus::MethodHandler body) {
  return [this, label = std::move(label), body = std::move(body)](MethodCall& call) -> Values {
    trace_line("in", "call", call.path(), label, bluetooth::dbus::repr(call.args()));
    try {
      Values result = body(call);
      if (!call.deferred()) {
        trace_line("out", "reply", call.path(), label, bluetooth::dbus::repr(result));
      }
      return result;
    } catch (const DBusException& e) {
      trace_line("out", "error", call.path(), label, e.name() + " " + quoted(e.message()));
      throw;
    }
  };
}

void FakeBluez::call_out(const Address& to, Values args, bluetooth::dbus::ReplyHandler on_reply,
                         bluetooth::dbus::ErrorHandler on_error,
                         std::chrono::milliseconds timeout) {
  const std::string label = to.interface + "." + to.member;
  trace_line("out", "call", to.path, label, bluetooth::dbus::repr(args));
  _bus.call_async(
      to, args,
      [this, to, label, on_reply = std::move(on_reply)](Values values) {
        trace_line("in", "reply", to.path, label, bluetooth::dbus::repr(values));
        on_reply(std::move(values));
      },
      [this, to, label, on_error = std::move(on_error)](const DBusException& e) {
        trace_line("in", "error", to.path, label, e.name() + " " + quoted(e.message()));
        on_error(e);
      },
      timeout);
}

void FakeBluez::call_out_no_reply(const Address& to, const Values& args) {
  trace_line("out", "call", to.path, to.interface + "." + to.member, bluetooth::dbus::repr(args));
  _bus.call_no_reply(to, args);
}

void FakeBluez::emit(const Address& from, const Values& args) {
  trace_line("out", "signal", from.path, from.interface + "." + from.member,
             bluetooth::dbus::repr(args));
  _bus.emit_signal(from, args);
}

// A deferred answer, traced when it is given.
struct TracedReply {
  PendingReply reply;
  std::function<void(const char*, const std::string&)> trace;

  void ok() {
    trace("reply", "");
    reply.reply({});
  }
  void fail(const DBusException& e) {
    trace("error", e.name() + " " + quoted(e.message()));
    reply.fail(e);
  }
};

// --- the agent manager -----------------------------------------------------------------------

Values FakeBluez::register_agent(MethodCall& call) {
  const std::string& path = call.arg(0).as_string();
  const std::string& capability = call.arg(1).as_string();
  if (std::find(CAPABILITIES.begin(), CAPABILITIES.end(), capability) == CAPABILITIES.end()) {
    throw DBusException(ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
  }
  for (const auto& a : _agents) {
    if (a.owner == call.sender()) {
      throw DBusException(ERROR_ALREADY_EXISTS, "Already Exists");
    }
  }
  _agents.push_back({call.sender(), path, capability.empty() ? "KeyboardDisplay" : capability});
  return {};
}

Values FakeBluez::request_default_agent(MethodCall& call) {
  const std::string& path = call.arg(0).as_string();
  for (const auto& a : _agents) {
    if (a.owner == call.sender() && a.path == path) {
      _default_agent = a;
      return {};
    }
  }
  throw DBusException(ERROR_DOES_NOT_EXIST, "No such agent");
}

Values FakeBluez::unregister_agent(MethodCall& call) {
  const std::string& path = call.arg(0).as_string();
  const auto before = _agents.size();
  std::erase_if(_agents,
                [&](const Agent& a) { return a.owner == call.sender() && a.path == path; });
  if (_agents.size() == before) {
    throw DBusException(ERROR_DOES_NOT_EXIST, "No such agent");
  }
  if (_default_agent && _default_agent->owner == call.sender() && _default_agent->path == path) {
    _default_agent.reset();
  }
  return {};
}

// --- the adapter's pairable mode ------------------------------------------------------------

bool FakeBluez::pairable() {
  if (_pairing.pairable && _pairing.until && std::chrono::steady_clock::now() >= *_pairing.until) {
    _pairing.pairable = false;
    _pairing.until.reset();
    _trace.event("event", "pairable", "off: the pairable timeout has passed");
  }
  return _pairing.pairable;
}

Values FakeBluez::get_adapter_property(MethodCall& call) {
  const std::string& interface = call.arg(0).as_string();
  const std::string& name = call.arg(1).as_string();
  if (interface == ADAPTER_IFACE && name == "Pairable") {
    return {Value::variant(Value::boolean(pairable()))};
  }
  if (interface == ADAPTER_IFACE && name == "PairableTimeout") {
    return {Value::variant(Value::uint32(_pairing.timeout))};
  }
  throw DBusException(ERROR_DBUS_INVALID_ARGS, "No such property '" + name + "'");
}

Values FakeBluez::set_adapter_property(MethodCall& call) {
  const std::string& interface = call.arg(0).as_string();
  const std::string& name = call.arg(1).as_string();
  const Value& value = call.arg(2).content();
  const bool known =
      interface == ADAPTER_IFACE && (name == "Pairable" || name == "PairableTimeout");
  if (!known) {
    throw DBusException(ERROR_DBUS_INVALID_ARGS, "No such property '" + name + "'");
  }
  // BlueZ takes each property in its own type only.
  if (value.signature() != (name == "Pairable" ? "b" : "u")) {
    throw DBusException(ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
  }
  const auto arm = [this] {
    _pairing.until.reset();
    if (_pairing.pairable && _pairing.timeout > 0) {
      _pairing.until = std::chrono::steady_clock::now() + std::chrono::seconds(_pairing.timeout);
    }
  };
  if (name == "Pairable") {
    _pairing.pairable = value.as_bool();
  } else {
    _pairing.timeout = value.as_uint32();
  }
  arm();
  _trace.event("event", "pairable",
               std::string(_pairing.pairable ? "on" : "off") + " timeout " +
                   std::to_string(_pairing.timeout));
  return {};
}

// --- the phones' device objects ----------------------------------------------------------

void FakeBluez::export_device(Phone& p) {
  Phone* phone = &p;  // phones are never removed
  const auto properties = [phone] {
    return PropertyMap{
        {"Address", Value::string(phone->address)}, {"Paired", Value::boolean(phone->paired)},
        {"Bonded", Value::boolean(phone->bonded)},  {"Trusted", Value::boolean(phone->trusted)},
        {"Connected", Value::boolean(true)},        {"Adapter", Value::object_path(ADAPTER_PATH)}};
  };
  const auto require_device_interface = [](const std::string& interface) {
    if (interface != DEVICE_IFACE) {
      throw DBusException(ERROR_DBUS_INVALID_ARGS, "No such interface '" + interface + "'");
    }
  };
  auto device = std::make_unique<Served>(_bus, p.device);
  device->declare_method({PROP_IFACE,
                          "Get",
                          "ss",
                          {"interface", "name"},
                          "v",
                          {"value"},
                          traced(std::string(PROP_IFACE) + ".Get", [=](MethodCall& call) -> Values {
                            require_device_interface(call.arg(0).as_string());
                            const std::string& name = call.arg(1).as_string();
                            for (auto& [key, value] : properties()) {
                              if (key == name) {
                                return {Value::variant(value)};
                              }
                            }
                            throw DBusException(ERROR_DBUS_INVALID_ARGS,
                                                "No such property '" + name + "'");
                          })});
  device->declare_method(
      {PROP_IFACE,
       "GetAll",
       "s",
       {"interface"},
       "a{sv}",
       {"properties"},
       traced(std::string(PROP_IFACE) + ".GetAll", [=](MethodCall& call) -> Values {
         require_device_interface(call.arg(0).as_string());
         return {bluetooth::dbus::to_value(properties())};
       })});
  device->declare_method(
      {PROP_IFACE,
       "Set",
       "ssv",
       {"interface", "name", "value"},
       "",
       {},
       traced(std::string(PROP_IFACE) + ".Set", [=](MethodCall& call) -> Values {
         require_device_interface(call.arg(0).as_string());
         const std::string& name = call.arg(1).as_string();
         const Value& value = call.arg(2).content();
         if (name != "Trusted") {
           const auto all = properties();
           const bool known = std::any_of(all.begin(), all.end(),
                                          [&](const auto& entry) { return entry.first == name; });
           throw known ? DBusException("org.freedesktop.DBus.Error.PropertyReadOnly",
                                       "Property '" + name + "' is not writable")
                       : DBusException(ERROR_DBUS_INVALID_ARGS, "No such property '" + name + "'");
         }
         if (value.signature() != "b") {
           throw DBusException(ERROR_INVALID_ARGUMENTS, "Invalid arguments in method call");
         }
         phone->trusted = value.as_bool();
         return {};
       })});
  _objects.push_back(std::move(device));
}

// --- registrations ---------------------------------------------------------------------------

Values FakeBluez::register_application(MethodCall& call) {
  const std::string owner = call.sender();
  const std::string path = call.arg(0).as_string();
  for (const auto& app : _applications) {
    if (app.owner == owner && app.path == path) {
      throw DBusException(ERROR_ALREADY_EXISTS, "Already Exists");
    }
  }
  auto answer = std::make_shared<TracedReply>(TracedReply{
      call.defer(), [this, at = call.path()](const char* kind, const std::string& rest) {
        trace_line("out", kind, at, std::string(GATT_MANAGER_IFACE) + ".RegisterApplication", rest);
      }});
  // BlueZ reads the application's objects before it answers the registration.
  call_out(
      {owner, path, OM_IFACE, "GetManagedObjects"}, {},
      [this, answer, owner, path](Values values) {
        try {
          GattApplication gatt = read_application(values.at(0));
          if (_refuse_application.on) {
            throw DBusException(_refuse_application.name, _refuse_application.message);
          }
          _applications.push_back({owner, path, std::move(gatt)});
          answer->ok();
        } catch (const DBusException& e) {
          answer->fail(e);
        }
      },
      [answer](const DBusException& e) {
        answer->fail(DBusException(
            ERROR_FAILED, "Failed to read the application's objects: " + std::string(e.what())));
      });
  return {};
}

Values FakeBluez::register_advertisement(MethodCall& call) {
  const std::string owner = call.sender();
  const std::string path = call.arg(0).as_string();
  for (const auto& ad : _advertisements) {
    if (ad.owner == owner && ad.path == path) {
      throw DBusException(ERROR_ALREADY_EXISTS, "Already Exists");
    }
  }
  auto answer = std::make_shared<TracedReply>(TracedReply{
      call.defer(), [this, at = call.path()](const char* kind, const std::string& rest) {
        trace_line("out", kind, at, std::string(AD_MANAGER_IFACE) + ".RegisterAdvertisement", rest);
      }});
  // BlueZ reads the advertisement's properties before it answers the registration.
  call_out(
      {owner, path, PROP_IFACE, "GetAll"}, {Value::string(AD_IFACE)},
      [this, answer, owner, path](Values values) {
        try {
          AdvertisementReading reading =
              read_advertisement(bluetooth::dbus::to_property_map(values.at(0)));
          if (_refuse_advertisement.on) {
            throw DBusException(_refuse_advertisement.name, _refuse_advertisement.message);
          }
          for (const auto& name : reading.ignored) {
            _trace.event("event", "ignored", path + " " + name);
          }
          _advertisements.push_back({owner, path, std::move(reading)});
          answer->ok();
        } catch (const DBusException& e) {
          answer->fail(e);
        }
      },
      [answer](const DBusException& e) {
        answer->fail(DBusException(ERROR_FAILED, "Failed to read the advertisement's properties: " +
                                                     std::string(e.what())));
      });
  return {};
}

// --- control ---------------------------------------------------------------------------------

void FakeBluez::control(const std::vector<std::string>& args, Done done) {
  try {
    if (args.empty()) {
      throw dcf::ValueError("no command");
    }
    const std::string& command = args[0];
    if (command == "ping") {
      done(true, "pong");
    } else if (command == "state") {
      done(true, state());
    } else if (command == "knob") {
      done(true, knob(args));
    } else if (command == "restart") {
      restart();
      done(true, "OK");
    } else if (command == "decoy" && args.size() >= 2) {
      if (!bluetooth::dbus::is_object_path(args[1])) {
        throw dcf::ValueError("no object path: " + args[1]);
      }
      _decoys.push_back({args[1], {args.begin() + 2, args.end()}});
      done(true, "OK");
    } else if (command == "phone") {
      phone_command(args, done);  // `done` stays usable if it throws
    } else {
      throw dcf::ValueError("unknown command: " + command);
    }
  } catch (const std::exception& e) {
    done(false, e.what());
  }
}

std::string FakeBluez::state() {
  std::ostringstream out;
  out << "name " << (_owned ? "owned" : "absent") << "\n";
  out << "listings " << _listings << "\n";
  for (const auto& a : _agents) {
    const bool is_default =
        _default_agent && _default_agent->owner == a.owner && _default_agent->path == a.path;
    out << "agent " << a.owner << " " << a.path << " " << a.capability
        << (is_default ? " default" : "") << "\n";
  }
  for (const auto& app : _applications) {
    out << "application " << app.owner << " " << app.path << "\n";
    for (const auto& c : app.gatt.characteristics) {
      out << "characteristic " << c.path << " " << c.uuid;
      for (std::size_t i = 0; i < c.flags.size(); ++i) {
        out << (i == 0 ? " " : ",") << c.flags[i];
      }
      out << "\n";
    }
  }
  const auto words = [&](const char* label, const std::vector<std::string>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      out << (i == 0 ? std::string(" ") + label + " " : ",") << list[i];
    }
  };
  for (const auto& ad : _advertisements) {
    out << "advertisement " << ad.owner << " " << ad.path;
    words("includes", ad.reading.includes);
    words("ignored", ad.reading.ignored);
    out << "\n";
  }
  out << "pairable " << (pairable() ? "on" : "off") << " timeout " << _pairing.timeout << "\n";
  for (const auto& [name, p] : _phones) {
    out << "phone " << name << " " << p.device << " " << (p.paired ? "paired" : "unpaired")
        << " mtu " << p.mtu << (p.bonded ? " bonded" : "") << (p.trusted ? " trusted" : "") << "\n";
  }
  std::string text = out.str();
  text.pop_back();
  return text;
}

std::string FakeBluez::knob(const std::vector<std::string>& args) {
  const std::string name = args.size() > 1 ? args[1] : "";
  const std::string value = args.size() > 2 ? args[2] : "";
  if (name == "absent" && (value == "on" || value == "off")) {
    if (value == "on" && _owned) {
      give_up_name();
    } else if (value == "off" && !_owned) {
      take_name();
    }
  } else if (name == "adapter-after" && !value.empty()) {
    std::size_t used = 0;
    const int n = std::stoi(value, &used);
    if (used != value.size() || n < 0) {
      throw dcf::ValueError("adapter-after takes a count, not " + value);
    }
    _options.adapter_after = n;
    _listings = 0;
  } else if ((name == "refuse-application" || name == "refuse-advertisement") &&
             (value == "on" || value == "off")) {
    Refusal& refusal = name == "refuse-application" ? _refuse_application : _refuse_advertisement;
    refusal.on = value == "on";
    refusal.name = args.size() > 3 ? args[3] : ERROR_FAILED;
    refusal.message = args.size() > 4                ? args[4]
                      : name == "refuse-application" ? "Failed to create entry in database"
                                                     : "Failed to register advertisement";
  } else {
    throw dcf::ValueError(
        "knob takes: absent on|off, adapter-after N, refuse-application on|off [NAME [MESSAGE]], "
        "refuse-advertisement on|off [NAME [MESSAGE]]");
  }
  std::string line = name;
  for (std::size_t i = 2; i < args.size(); ++i) {
    line += " " + args[i];
  }
  _trace.event("event", "knob", line);
  return "OK";
}

void FakeBluez::restart() {
  _trace.event("event", "restart", "");
  // As BlueZ does when it stops: the advertisements and agents are released.
  for (const auto& ad : _advertisements) {
    call_out_no_reply({ad.owner, ad.path, AD_IFACE, "Release"});
  }
  for (const auto& a : _agents) {
    call_out_no_reply({a.owner, a.path, AGENT_IFACE, "Release"});
  }
  give_up_name();
  _pairing = Pairing{};  // as a new BlueZ starts
  // A new BlueZ knows the bonded phones from its storage, and no other pairing.
  for (auto& [name, p] : _phones) {
    if (!p.bonded) {
      end_pairing(p, false, false);
    }
  }
  take_name();
}

}  // namespace dcf::sim::bluez
