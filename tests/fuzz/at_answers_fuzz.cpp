// The modem's answers on arbitrary bytes: the split into lines gives lines or the UTF-8 error,
// and each command's reading (identification, signal, ping, DNS, contexts, SIM, attach,
// activation, registration) gives its value or one of its expected errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/mobile/a7672e/basic_commands.hpp"
#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/a7672e/packet_commands.hpp"
#include "network/mobile/a7672e/registration_commands.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "network/mobile/at_command.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

using dcf::fuzz::require;
using dcf::network::mobile::ATBaseCommand;
using dcf::network::mobile::ATCommandException;
using dcf::network::mobile::Lines;
namespace a7672e = dcf::network::mobile::a7672e;

namespace {

template <typename Read>
void read_answer(Read read) {
  try {
    read();
  } catch (const ATCommandException&) {
  } catch (const dcf::ValueError&) {
  } catch (const dcf::RuntimeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Lines lines;
  try {
    lines = ATBaseCommand::_preprocess_at_output(bytes);
  } catch (const dcf::ValueError&) {
    return 0;
  }
  for (const std::string& line : lines) {
    require(!line.empty(), "empty line kept");
    require(line.find_first_of("\r\n") == std::string::npos, "line end inside a line");
    (void)dcf::network::mobile::is_final_result_line(line);
  }
  read_answer([&] {
    const auto identification = a7672e::ATICommand()._process(lines);
    for (const auto& [key, value] : identification.items()) {
      require(key.find(':') == std::string::npos, "colon in a key");
      require(value.is_string(), "value is no text");
    }
  });
  read_answer([&] {
    const auto signal = a7672e::CSQCommand()._process(lines);
    require(signal.size() == 2 && signal["rssi"].is_number_integer() &&
                signal["ber"].is_number_integer(),
            "signal map");
  });
  read_answer([&] { ATBaseCommand::_check_ok(lines); });
  read_answer([&] {
    const auto ping = a7672e::CPingCommand()._process(lines);
    require(ping.size() == 6, "ping map");
  });
  read_answer([&] {
    const auto dns = a7672e::DNSConfRead()._process(lines);
    require(dns.size() <= 2, "dns map");
  });
  read_answer([&] {
    for (const auto& [cid, record] : a7672e::CGDCONTReadCommand()._process(lines).contexts) {
      require(record["cid"] == cid && record.size() <= 7, "context record");
    }
  });
  read_answer([&] {
    const auto imsi = a7672e::CIMICommand()._process(lines);
    require(!imsi.empty() && imsi.find_first_not_of("0123456789") == std::string::npos, "imsi");
  });
  read_answer([&] {
    const auto iccid = a7672e::ICCIDCommand()._process(lines);
    require(iccid.find_first_not_of("0123456789") == std::string::npos, "iccid");
  });
  read_answer([&] { require(a7672e::PINCommand()._process(lines).size() == 1, "pin state"); });
  read_answer([&] { (void)a7672e::PDPAttachReadCommand()._process(lines); });
  read_answer([&] {
    for (const auto& entry : a7672e::PDPContextActivationReadCommand()._process(lines)) {
      require(entry["active"].is_boolean(), "activation entry");
    }
  });
  read_answer([&] {
    const auto status = a7672e::NetworkRegistration()._process(lines);
    require(status.size() == 4 && status["stat"].is_number_integer(), "registration");
  });
  return 0;
}
