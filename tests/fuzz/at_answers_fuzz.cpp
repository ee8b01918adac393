// The modem's answers on arbitrary bytes: the split into lines gives lines or the UTF-8 error,
// and each command's reading gives its value or one of its expected errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/mobile/a7672e/basic_commands.hpp"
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
  return 0;
}
