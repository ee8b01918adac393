// The fake's phone: a central that pairs through the default agent and reads and writes the
// registered characteristics as BlueZ passes a connected central's requests on.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "sim/bluez/fake_bluez.hpp"
#include "toolbox/errors.hpp"

namespace dcf::sim::bluez {
namespace {

using bluetooth::dbus::Address;
using bluetooth::dbus::DBusException;
using bluetooth::dbus::Value;
using bluetooth::dbus::Values;

constexpr const char* CHRC_IFACE = "org.bluez.GattCharacteristic1";
constexpr auto PHONE_TIMEOUT = std::chrono::seconds(20);

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

unsigned long parse_number(const std::string& text, unsigned long max, const char* what) {
  std::size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || n > max || text[0] == '-') {
    throw dcf::ValueError(std::string(what) + " must be a number up to " + std::to_string(max) +
                          ", not " + text);
  }
  return n;
}

}  // namespace

FakeBluez::Phone& FakeBluez::phone(const std::string& name) {
  auto it = _phones.find(name);
  if (it != _phones.end()) {
    return it->second;
  }
  const unsigned number = static_cast<unsigned>(_phones.size()) + 1;
  char address[18];
  std::snprintf(address, sizeof address, "02:00:00:00:%02X:%02X", (number >> 8) & 0xFF,
                number & 0xFF);
  Phone p;
  p.address = address;
  p.device = std::string(ADAPTER_PATH) + "/dev_" + p.address;
  std::replace(p.device.begin(), p.device.end(), ':', '_');
  Phone& made = _phones.emplace(name, std::move(p)).first->second;
  export_device(made);
  return made;
}

void FakeBluez::end_pairing(Phone& p, bool bond_too, bool announce) {
  if (p.bonded && !bond_too) {
    return;
  }
  const bool was_paired = p.paired;
  // The device object BlueZ makes for the next link knows nothing of this one.
  p.paired = false;
  p.authenticated = false;
  p.bonded = false;
  p.trusted = false;
  if (!announce || !was_paired) {
    return;
  }
  if (bond_too) {
    // BlueZ removes the device object with its bond.
    emit({"", "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved"},
         {Value::object_path(p.device),
          Value::strings({"org.freedesktop.DBus.Properties", "org.bluez.Device1"})});
  } else {
    emit_properties(p, {{"Paired", Value::boolean(false)}});
  }
}

void FakeBluez::complete_pairing(Phone& p, bool authenticated, bool bond) {
  p.paired = true;
  p.authenticated = authenticated;
  p.bonded = bond;
  bluetooth::dbus::PropertyMap changed;
  if (bond) {
    changed.emplace_back("Bonded", Value::boolean(true));
  }
  changed.emplace_back("Paired", Value::boolean(true));
  emit_properties(p, changed);
}

void FakeBluez::emit_properties(const Phone& p, const bluetooth::dbus::PropertyMap& changed) {
  emit(
      {"", p.device, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
      {Value::string("org.bluez.Device1"), bluetooth::dbus::to_value(changed), Value::strings({})});
}

std::optional<FakeBluez::Target> FakeBluez::find_target(const std::string& target) const {
  for (const auto& app : _applications) {
    for (const auto& c : app.gatt.characteristics) {
      if (target.starts_with("/") ? c.path == target : lower(c.uuid) == lower(target)) {
        return Target{app.owner, c};
      }
    }
  }
  return std::nullopt;
}

Value FakeBluez::link_options(const Phone& p, std::uint16_t offset) const {
  return bluetooth::dbus::to_value(
      bluetooth::dbus::PropertyMap{{"offset", Value::uint16(offset)},
                                   {"mtu", Value::uint16(p.mtu)},
                                   {"device", Value::object_path(p.device)}});
}

void FakeBluez::phone_command(const std::vector<std::string>& args, const Done& done) {
  if (args.size() < 3) {
    throw dcf::ValueError(
        "phone takes: NAME pair [PASSKEY|just-works|display [PASSKEY]] [no-bond] [fail|cancel] | "
        "disconnect | unpair | mtu N | read TARGET | write TARGET TEXT | "
        "write-at TARGET OFFSET TEXT | write-command TARGET TEXT");
  }
  Phone& p = phone(args[1]);
  const std::string& verb = args[2];
  if (verb == "pair") {
    PairRequest request;
    bool means_given = false;
    bool end_given = false;
    for (std::size_t i = 3; i < args.size(); ++i) {
      const std::string& word = args[i];
      if ((word == "just-works" || word == "display") && !means_given && !request.passkey) {
        request.means =
            word == "display" ? PairRequest::Means::display : PairRequest::Means::just_works;
        means_given = true;
      } else if (word == "no-bond" && request.bond) {
        request.bond = false;
      } else if ((word == "fail" || word == "cancel") && !end_given) {
        request.end = word == "fail" ? PairRequest::End::fails : PairRequest::End::cancelled;
        end_given = true;
      } else if (!request.passkey && request.means != PairRequest::Means::just_works &&
                 !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
        request.passkey = static_cast<std::uint32_t>(parse_number(word, 999999, "the passkey"));
        means_given = true;
      } else {
        throw dcf::ValueError("bad pair word: " + word);
      }
    }
    pair(p, request, done);
  } else if (verb == "disconnect" && args.size() == 3) {
    end_pairing(p, false, true);
    done(true, "OK");
  } else if (verb == "unpair" && args.size() == 3) {
    end_pairing(p, true, true);
    done(true, "OK");
  } else if (verb == "mtu" && args.size() == 4) {
    const auto mtu = parse_number(args[3], MAX_MTU, "the MTU");
    if (mtu < MIN_MTU) {
      throw dcf::ValueError("the MTU must be at least " + std::to_string(MIN_MTU));
    }
    p.mtu = static_cast<std::uint16_t>(mtu);
    done(true, "OK");
  } else if ((verb == "read" && args.size() == 4) ||
             ((verb == "write" || verb == "write-command") && args.size() == 5) ||
             (verb == "write-at" && args.size() == 6)) {
    const auto target = find_target(args[3]);
    if (!target) {
      throw dcf::ValueError("no registered characteristic " + args[3]);
    }
    if (verb == "read") {
      read(p, *target, done);
    } else if (verb == "write-at") {
      const auto offset = parse_number(args[4], MAX_ATTRIBUTE_LENGTH, "the offset");
      write(p, *target, args[5], false, offset, done);
    } else {
      write(p, *target, args[4], verb == "write-command", 0, done);
    }
  } else {
    throw dcf::ValueError("bad phone command: " + verb);
  }
}

void FakeBluez::pair(Phone& p, PairRequest request, Done done) {
  if (p.paired) {
    done(true, "already paired");
    return;
  }
  std::optional<Agent> agent = _default_agent;
  if (!agent && !_agents.empty()) {
    agent = _agents.front();
  }
  if (!agent) {
    done(false, "pairing failed: no agent is registered");
    return;
  }
  // An adapter that is not pairable (the kernel's bondable flag off) refuses a pairing that asks
  // to bond, before any question; one without bonding goes on.
  if (request.bond && !pairable()) {
    _trace.event("event", "refused", p.device + " pair: the adapter is not pairable");
    done(false, "pairing refused: Pairing Not Supported (the adapter is not pairable)");
    return;
  }
  if (agent->capability == "NoInputNoOutput") {
    // The kernel does not bother user space with no input and no output: Just Works, encrypted,
    // not authenticated, no question to the agent.
    complete_pairing(p, false, request.bond);
    done(true, "paired");
    return;
  }
  if (request.means != PairRequest::Means::just_works && agent->capability != "DisplayYesNo" &&
      agent->capability != "KeyboardDisplay" &&
      (request.means != PairRequest::Means::display || agent->capability != "DisplayOnly")) {
    done(false, "pairing failed: the fake compares numbers and shows passkeys only, the agent is " +
                    agent->capability);
    return;
  }
  if (!request.passkey) {
    std::random_device random;
    request.passkey = std::uniform_int_distribution<std::uint32_t>(0, 999999)(random);
  }
  if (request.means == PairRequest::Means::display) {
    show_passkey(p, *agent, request, std::move(done));
  } else {
    ask_agent(p, *agent, request, std::move(done));
  }
}

void FakeBluez::ask_agent(Phone& p, const Agent& agent, const PairRequest& request, Done done) {
  Phone* paired = &p;  // phones are never removed
  const bool just_works = request.means == PairRequest::Means::just_works;
  // Just Works for a phone without MITM protection: the agent authorises the pairing; the link
  // is encrypted, not authenticated. Numbers compared: encrypted and authenticated.
  const Address question{agent.owner, agent.path, "org.bluez.Agent1",
                         just_works ? "RequestAuthorization" : "RequestConfirmation"};
  Values args{Value::object_path(p.device)};
  if (!just_works) {
    args.push_back(Value::uint32(*request.passkey));
  }
  const Address cancel{agent.owner, agent.path, "org.bluez.Agent1", "Cancel"};
  if (request.end == PairRequest::End::cancelled) {
    // BlueZ gives the request up before the answer is in, and takes no answer after that. (The
    // fake waits for the agent's reply to the Cancel, which BlueZ does not ask for.)
    call_out(
        question, args, [](Values) {}, [](const DBusException&) {}, PHONE_TIMEOUT);
    call_out(
        cancel, {}, [done](Values) { done(false, "pairing cancelled: BlueZ gave the request up"); },
        [done](const DBusException& e) {
          done(false, std::string("pairing cancelled: ") + e.what());
        },
        PHONE_TIMEOUT);
    return;
  }
  // Any error of the agent refuses the pairing, an unknown method too.
  call_out(
      question, args,
      [this, paired, request, just_works, done](Values) {
        if (request.end == PairRequest::End::fails) {
          // The kernel reports the failure to BlueZ, which tells the agent nothing more.
          done(false, "pairing failed: the phone gave up after the agent's answer");
          return;
        }
        complete_pairing(*paired, !just_works, request.bond);
        done(true, "paired");
      },
      [done](const DBusException& e) { done(false, std::string("pairing refused: ") + e.what()); },
      PHONE_TIMEOUT);
}

void FakeBluez::show_passkey(Phone& p, const Agent& agent, const PairRequest& request, Done done) {
  // BlueZ asks the agent to show the passkey and waits for no answer; the phone's user types it.
  // At the end of the pairing, whatever its outcome, BlueZ ends the display with a Cancel, then
  // reports a completed pairing. (The fake waits for the agent's reply to the Cancel, which
  // BlueZ does not ask for.)
  call_out_no_reply(
      {agent.owner, agent.path, "org.bluez.Agent1", "DisplayPasskey"},
      {Value::object_path(p.device), Value::uint32(*request.passkey), Value::uint16(0)});
  Phone* paired = &p;  // phones are never removed
  const auto ended = [this, paired, request, done] {
    if (request.end != PairRequest::End::completes) {
      done(false, "pairing failed: the passkey was not entered");
      return;
    }
    complete_pairing(*paired, true, request.bond);
    done(true, "paired");
  };
  call_out(
      {agent.owner, agent.path, "org.bluez.Agent1", "Cancel"}, {}, [ended](Values) { ended(); },
      [ended](const DBusException&) { ended(); }, PHONE_TIMEOUT);
}

void FakeBluez::read(Phone& p, const Target& target, Done done) {
  const std::string refusal =
      access_refusal(target.chrc.flags, Access::read, p.paired, p.authenticated);
  if (!refusal.empty()) {
    _trace.event("event", "refused", p.device + " read " + target.chrc.path + " " + refusal);
    done(false, "ATT error: " + refusal);
    return;
  }
  read_from(p, target, std::make_shared<bluetooth::dbus::Bytes>(), std::move(done));
}

// One read request at the offset of what arrived so far; a full answer (MTU - 1 bytes) asks for
// the rest, as a central reads a long value.
void FakeBluez::read_from(const Phone& p, const Target& target,
                          std::shared_ptr<bluetooth::dbus::Bytes> got, Done done) {
  const auto offset = static_cast<std::uint16_t>(got->size());
  const std::size_t piece_max = p.mtu - 1u;
  const Phone copy = p;
  call_out(
      {target.owner, target.chrc.path, CHRC_IFACE, "ReadValue"}, {link_options(p, offset)},
      [this, copy, target, got, done, piece_max](Values values) {
        const auto& bytes = values.at(0).as_bytes();
        const std::size_t n = std::min(bytes.size(), piece_max);
        got->insert(got->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == piece_max && got->size() < MAX_ATTRIBUTE_LENGTH) {
          read_from(copy, target, got, done);
          return;
        }
        if (got->size() > MAX_ATTRIBUTE_LENGTH) {
          got->resize(MAX_ATTRIBUTE_LENGTH);
        }
        done(true, std::string(got->begin(), got->end()));
      },
      [done](const DBusException& e) { done(false, std::string("ATT error: ") + e.what()); },
      PHONE_TIMEOUT);
}

void FakeBluez::write(Phone& p, const Target& target, const std::string& text, bool command,
                      std::size_t offset, Done done) {
  const std::string what = command ? "write-command" : "write";
  if (command ? text.size() > p.mtu - 3u : offset + text.size() > MAX_ATTRIBUTE_LENGTH) {
    done(false, command ? "too long for one write command at MTU " + std::to_string(p.mtu)
                        : "ATT error: Invalid Attribute Value Length");
    return;
  }
  const std::string refusal =
      access_refusal(target.chrc.flags, command ? Access::write_command : Access::write_request,
                     p.paired, p.authenticated);
  if (!refusal.empty()) {
    _trace.event("event", "refused",
                 p.device + " " + what + " " + target.chrc.path + " " + refusal);
    // A write command has no answer: the central never learns that it was dropped.
    done(false, (command ? "dropped: " : "ATT error: ") + refusal);
    return;
  }
  const bluetooth::dbus::Bytes value(text.begin(), text.end());
  if (command) {
    call_out(
        {target.owner, target.chrc.path, CHRC_IFACE, "WriteValue"},
        {Value::bytes(value), link_options(p, 0)}, [done](Values) { done(true, "OK"); },
        [done](const DBusException& e) {
          done(true,
               std::string("OK (the application's error is not passed on: ") + e.what() + ")");
        },
        PHONE_TIMEOUT);
    return;
  }
  // One write request when the value fits its PDU; else the central's prepared writes of MTU - 5
  // bytes each, which BlueZ queues and, at the Execute, joins where one continues the last: the
  // application gets the whole value in one WriteValue at its first offset.
  const std::size_t pieces =
      offset == 0 && value.size() <= p.mtu - 3u ? 1 : (value.size() + p.mtu - 6u) / (p.mtu - 5u);
  if (pieces > 1) {
    _trace.event("event", "long-write",
                 p.device + " " + target.chrc.path + " " + std::to_string(pieces) +
                     " prepared pieces joined");
  }
  call_out(
      {target.owner, target.chrc.path, CHRC_IFACE, "WriteValue"},
      {Value::bytes(value), link_options(p, static_cast<std::uint16_t>(offset))},
      [done](Values) { done(true, "OK"); },
      [done](const DBusException& e) { done(false, std::string("ATT error: ") + e.what()); },
      PHONE_TIMEOUT);
}

}  // namespace dcf::sim::bluez
