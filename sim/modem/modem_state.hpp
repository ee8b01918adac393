#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/modem/answer.hpp"
#include "toolbox/json.hpp"

// The simulated modem's AT interpreter without its port: its settings (knobs), the answers a
// scenario scripts per command line, and the built-in answers of the commands it knows, with
// the state they keep (SIM, registration, attach, PDP contexts, dial mode, USB network mode).
// Not thread-safe: its owner serialises the calls.
namespace dcf::sim::modem {

class ModemState {
 public:
  ModemState();

  // A knob by its name in the scenario; std::invalid_argument for an unknown knob or a value of
  // the wrong kind or range.
  void set(std::string_view knob, const Json& value);
  Json get(std::string_view knob) const;

  // Scripted answers of one command line (exactly as received, without its CR): an answer used
  // for every such command, a list used one per command in turn (then the built-in answer
  // again), or null for none.
  void set_answers(const std::string& command, const Json& form);
  void clear_answers();

  // A whole scenario: its knobs in order and its "answers" (sim/README.md).
  void load_scenario(const Json& scenario);

  bool echo() const { return _echo; }

  // What a restart of the module resets: the settings that live until power-off (echo, error
  // mode) and the activation of contexts; the module registers and attaches again.
  void restart();

  // The answer to one command line that begins with "AT".
  Answer respond(const std::string& command);

 private:
  struct Context {
    int cid;
    std::string pdp_type;
    std::string apn;
    bool active = false;
  };

  Answer builtin(const std::string& command);
  // An error as the report mode asks: ERROR, +CME ERROR: <code> or +CME ERROR: <text>.
  Answer cme_error(int code) const;
  // The error of a SIM command while the SIM is not ready, or nothing when it is.
  std::optional<Answer> sim_not_ready() const;
  bool registered() const;
  Context* find_context(int cid);
  Answer registration(std::string_view prefix, int stat) const;
  Answer define_context(std::string_view params);
  Answer activate_context(std::string_view params);
  Answer ping(std::string_view params) const;

  struct Scripted {
    std::optional<Answer> always;
    std::deque<Answer> in_turn;
  };
  std::map<std::string, Scripted, std::less<>> _scripted;

  bool _echo = true;  // the module's default
  int _cmee = 0;
  std::optional<std::string> _imei;
  int _rssi = 23;
  int _ber = 99;
  std::string _sim = "READY";  // a +CPIN state, or "absent"
  std::string _imsi;
  std::string _iccid;
  int _creg = 1;
  int _cereg = 1;
  int _cgreg = 1;
  bool _attached = true;
  std::vector<Context> _contexts;                          // by id
  std::optional<std::vector<std::string>> _dns;            // primary, secondary; none: no DNS line
  std::map<std::string, std::string, std::less<>> _pings;  // address -> reply|none|error|silent
  std::optional<double> _ping_delay_s;  // none: a reply after 0.03 s, no reply after the wait
  int _dial_mode = 0;
  std::string _usbnetip = "0,155,100";
};

}  // namespace dcf::sim::modem
