#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolbox/json.hpp"

// What the simulated modem sends back for one command line: bytes, each after a pause.
namespace dcf::sim::modem {

using toolbox::Json;

struct Step {
  double delay_s = 0.0;  // pause before the bytes, from the end of the previous step
  std::string bytes;
};

// No steps: the modem stays silent.
struct Answer {
  std::vector<Step> steps;
  bool restart = false;  // the module restarts once the answer is out (AT+CRESET)

  // Appends a line as the modem frames it: CR LF, the text, CR LF.
  Answer& line(std::string_view text, double delay_s = 0.0);
  Answer& raw(std::string bytes, double delay_s = 0.0);
};

// The answer of the given lines ("OK" last, as a rule).
Answer lines_answer(const std::vector<std::string>& lines);

// An answer from its scenario form (sim/README.md, "The simulated modem"):
//   {"lines": ["+CSQ: 23,99", "OK"], "delay_s": 0.1}
//   {"steps": [{"text": "\r\nO"}, {"delay_s": 0.3}, {"text": "K\r\n"}, {"hex": "ff"},
//              {"line": "OK"}]}
//   {"silent": true}
// std::invalid_argument naming the fault.
Answer parse_answer(const Json& form);

// Bytes as the trace shows them: printable ASCII as it is, \\ \r \n and \xNN for the rest.
std::string escaped(std::string_view bytes);

}  // namespace dcf::sim::modem
