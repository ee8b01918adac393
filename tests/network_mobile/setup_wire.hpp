#pragma once

#include <string>
#include <vector>

namespace dcf::network::mobile::testing {

// The command lines of a first set-up of a ready SIM without contexts whose operator's APN is
// "orangeworld", the modem registered and answering its pings.
inline const std::vector<std::string> FIRST_SETUP_WIRE = {
    "AT+CPIN?",
    "AT+CICCID",
    "AT+CREG?",
    "AT+DIALMODE=1",
    "AT+CGDCONT?",
    "AT+CIMI",
    "AT+CGATT=0",
    "AT+CGDCONT=1",
    R"(AT+CGDCONT=1,"IP","orangeworld")",
    "AT+CGACT=1,1",
    "AT+DIALMODE=0",
    "AT+CDNSCFG?",
    R"(AT+CPING="8.8.8.8",1,1,64,1000,10000,255)",
    "AT+CGACT?",
    "AT+CGDCONT?",
};

}  // namespace dcf::network::mobile::testing
