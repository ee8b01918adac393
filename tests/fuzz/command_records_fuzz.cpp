// Records read from the backlog and the one-shot channel: whatever the text, the rebuild either
// makes a command or fails with an error of the system's own family, and a command that it makes
// writes a record that rebuilds to the same text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloudiot/command/command_base.hpp"
#include "cloudiot/command/command_table.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

namespace {

using Rebuild = std::unique_ptr<dcf::cloudiot::command::CommandBase> (*)(std::string_view);

void check(Rebuild rebuild, std::string_view text, const char* what) {
  std::unique_ptr<dcf::cloudiot::command::CommandBase> command;
  try {
    command = rebuild(text);
  } catch (const dcf::Error&) {
    return;
  }
  const std::string record = command->get_arg_dict();
  dcf::fuzz::require(rebuild(record)->get_arg_dict() == record, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = dcf::cloudiot::command;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(&c::rebuild_backlog_record, text, "a backlog record rebuilds differently");
  check(&c::rebuild_one_shot_record, text, "a one-shot record rebuilds differently");
  return 0;
}
