#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/dbus/connection.hpp"
#include "bluetooth/dbus/exported_object.hpp"
#include "sim/bluez/control.hpp"
#include "sim/bluez/gatt_rules.hpp"
#include "sim/devices/trace.hpp"

// A stand-in for BlueZ on a message bus: the calls an application makes to register a pairing
// agent, a GATT application and an LE advertisement, the calls BlueZ makes back, and a phone
// that pairs, reads and writes characteristics as a connected central. See sim/README.md.
namespace dcf::sim::bluez {

inline constexpr const char* BLUEZ_NAME = "org.bluez";
inline constexpr const char* ADAPTER_PATH = "/org/bluez/hci0";
// The longest attribute value a central reads or writes, and the MTU range it negotiates.
inline constexpr std::size_t MAX_ATTRIBUTE_LENGTH = 512;
inline constexpr std::uint16_t MIN_MTU = 23;
inline constexpr std::uint16_t MAX_MTU = 517;

struct Options {
  bool absent = false;    // start without owning "org.bluez"
  int adapter_after = 0;  // listings that leave the adapter out
};

class FakeBluez {
 public:
  // The outcome of a control command: the answer, or the refusal's text when !ok.
  using Done = std::function<void(bool ok, std::string answer)>;

  // Exports BlueZ's objects on `bus` and, unless absent, takes "org.bluez". Runs on the thread
  // that serves `bus`; `trace` outlives the object.
  FakeBluez(bluetooth::dbus::Connection& bus, Trace& trace, Options options);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // Runs one control command on the loop thread; `done` is called once, maybe later.
  void control(const std::vector<std::string>& args, Done done);

 private:
  class Served;
  struct Agent {
    std::string owner;
    std::string path;
    std::string capability;
  };
  struct Application {
    std::string owner;
    std::string path;
    GattApplication gatt;
  };
  struct Advertisement {
    std::string owner;
    std::string path;
    AdvertisementReading reading;
  };
  struct Refusal {
    bool on = false;
    std::string name;
    std::string message;
  };
  struct Decoy {
    std::string path;
    std::vector<std::string> interfaces;
  };
  // A central in range, with its Device1 object. A pairing with bonding keeps its keys (and
  // "Trusted") across links and restarts; one without lasts for its link only.
  struct Phone {
    std::string device;  // its object path under the adapter
    std::string address;
    bool paired = false;
    bool authenticated = false;
    bool bonded = false;
    bool trusted = false;  // Device1 "Trusted", which only a client sets
    std::uint16_t mtu = MAX_MTU;
  };
  struct Target {
    std::string owner;
    GattCharacteristic chrc;
  };
  // How a phone asks to pair, and how the pairing ends.
  struct PairRequest {
    // Numbers compared (RequestConfirmation), Just Works (RequestAuthorization), or a passkey
    // shown for the phone's user to type (DisplayPasskey).
    enum class Means { compare, just_works, display } means = Means::compare;
    std::optional<std::uint32_t> passkey;  // a random one when none is given
    bool bond = true;
    // Completes; fails once the agent has answered (the phone gives up); or is cancelled by
    // BlueZ before it takes the agent's answer.
    enum class End { completes, fails, cancelled } end = End::completes;
  };
  // The adapter's "Pairable" and "PairableTimeout", as BlueZ keeps them: true and 0 (no end) at
  // the start; with a timeout, setting it true (or the timeout while it is true) starts the time
  // after which it is false again.
  struct Pairing {
    bool pairable = true;
    std::uint32_t timeout = 0;  // seconds
    std::optional<std::chrono::steady_clock::time_point> until;
  };

  void export_objects();
  void take_name();
  void give_up_name();
  void forget(const std::string& owner);
  void forget_all();
  bluetooth::dbus::Value listing();

  // Incoming calls, traced.
  bluetooth::dbus::MethodHandler traced(std::string label, bluetooth::dbus::MethodHandler body);
  bluetooth::dbus::Values register_agent(bluetooth::dbus::MethodCall& call);
  bluetooth::dbus::Values request_default_agent(bluetooth::dbus::MethodCall& call);
  bluetooth::dbus::Values unregister_agent(bluetooth::dbus::MethodCall& call);
  bluetooth::dbus::Values register_application(bluetooth::dbus::MethodCall& call);
  bluetooth::dbus::Values register_advertisement(bluetooth::dbus::MethodCall& call);
  bluetooth::dbus::Values get_adapter_property(bluetooth::dbus::MethodCall& call);
  bluetooth::dbus::Values set_adapter_property(bluetooth::dbus::MethodCall& call);
  // Whether a new phone may pair now (the pairable time ended: no longer).
  bool pairable();

  // Outgoing calls, traced.
  void call_out(const bluetooth::dbus::Address& to, bluetooth::dbus::Values args,
                bluetooth::dbus::ReplyHandler on_reply, bluetooth::dbus::ErrorHandler on_error,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void call_out_no_reply(const bluetooth::dbus::Address& to,
                         const bluetooth::dbus::Values& args = {});
  void emit(const bluetooth::dbus::Address& from, const bluetooth::dbus::Values& args);
  void trace_line(const char* direction, const char* kind, const std::string& path,
                  const std::string& label, const std::string& rest);

  // Control commands.
  std::string state();
  std::string knob(const std::vector<std::string>& args);
  void restart();
  void phone_command(const std::vector<std::string>& args, const Done& done);
  Phone& phone(const std::string& name);
  // The phone's Device1 object: Properties Get, GetAll and Set ("Trusted" only).
  void export_device(Phone& p);
  // What BlueZ forgets of a phone whose pairing ends: all of it without a bond; `bond_too`, as
  // when the device is removed, the bond as well. `announce`: the signals BlueZ sends of it
  // ("Paired" false, or the device's removal).
  void end_pairing(Phone& p, bool bond_too, bool announce);
  // A pairing completes: the phone's properties, and the signal of them.
  void complete_pairing(Phone& p, bool authenticated, bool bond);
  void emit_properties(const Phone& p, const bluetooth::dbus::PropertyMap& changed);
  std::optional<Target> find_target(const std::string& target) const;
  void pair(Phone& p, PairRequest request, Done done);
  // The agent's part once it is asked: `question` (RequestConfirmation, RequestAuthorization) or
  // the passkey display.
  void ask_agent(Phone& p, const Agent& agent, const PairRequest& request, Done done);
  void show_passkey(Phone& p, const Agent& agent, const PairRequest& request, Done done);
  void read(Phone& p, const Target& target, Done done);
  void read_from(const Phone& p, const Target& target, std::shared_ptr<bluetooth::dbus::Bytes> got,
                 Done done);
  // A write request at `offset`, or a write command; a request longer than one PDU goes as
  // prepared writes, which reach the application joined, as one WriteValue.
  void write(Phone& p, const Target& target, const std::string& text, bool command,
             std::size_t offset, Done done);
  bluetooth::dbus::Value link_options(const Phone& p, std::uint16_t offset) const;

  bluetooth::dbus::Connection& _bus;
  Trace& _trace;
  Options _options;
  bool _owned = false;
  int _listings = 0;  // since the start, a restart or the adapter-after knob
  Refusal _refuse_application;
  Refusal _refuse_advertisement;
  std::vector<Decoy> _decoys;
  std::vector<Agent> _agents;
  std::optional<Agent> _default_agent;  // owner and path of the default agent
  std::vector<Application> _applications;
  std::vector<Advertisement> _advertisements;
  std::map<std::string, Phone> _phones;
  Pairing _pairing;
  std::vector<std::unique_ptr<Served>> _objects;
  bluetooth::dbus::Subscription _owner_changes;
};

}  // namespace dcf::sim::bluez
