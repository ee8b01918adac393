#pragma once

#include <string>
#include <string_view>

#include "network/mobile/at_command.hpp"

// The three network registration queries, one family: {"n": int, "stat": int, "lac": text or
// null, "cic": text or null} from the first line that begins with the command's prefix and two
// numbers ("\+CREG: (\d+),(\d+)(?:,(\w *))?(?:,(\w *))?"); dcf::RuntimeError "Can not parse
// response." without one.
namespace dcf::network::mobile::a7672e {

struct RegistrationDomain {
  std::string_view command;     // "AT+CREG?"
  std::string_view prefix;      // "+CREG: "
  std::string_view log_prefix;  // "AT+CREG?: "
};

inline constexpr RegistrationDomain CIRCUIT_DOMAIN{"AT+CREG?", "+CREG: ", "AT+CREG?: "};
inline constexpr RegistrationDomain EPS_DOMAIN{"AT+CEREG?", "+CEREG: ", "AT+CEREG?: "};
inline constexpr RegistrationDomain GPRS_DOMAIN{"AT+CGREG?", "+CGREG: ", "AT+CGREG?: "};

// The status of one answer line, or null when the line is none.
Json registration_status(std::string_view line, std::string_view prefix);
// The status of the first status line, logged with the domain's prefix.
Json read_registration(const Lines& lines, const RegistrationDomain& domain, log::Logger& logger);

template <const RegistrationDomain& Domain>
class RegistrationQuery : public ATCommandBase<NoParams, Json> {
 public:
  RegistrationQuery() : ATCommandBase(Domain.command) {}
  std::string _execute(const NoParams&, const SendOptions& options) override {
    return _send(Domain.command, options);
  }
  Json _process(const Lines& lines) override { return read_registration(lines, Domain, _logger); }
  void _validate(const Lines& serial_data) override { _check_ok(serial_data); }
};

using NetworkRegistration = RegistrationQuery<CIRCUIT_DOMAIN>;
using EPSNetworkRegistrationStatus = RegistrationQuery<EPS_DOMAIN>;
using NetworkRegistrationStatus = RegistrationQuery<GPRS_DOMAIN>;

// The registration states that count as registered: home network and roaming.
inline bool is_registered(int64_t stat) {
  return stat == 1 || stat == 5;
}

}  // namespace dcf::network::mobile::a7672e
