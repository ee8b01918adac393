// dcf_central_system_check: checks the frames of the charge point in a central system's record
// against the OCPP 1.6 payload schemas and the standard's rules (see kUsage).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ocpp/messages.hpp"
#include "sim/central_system/record_check/record_check.hpp"

namespace {

constexpr const char* kUsage =
    "usage: dcf_central_system_check [--schemas DIR] RECORD\n"
    "\n"
    "Checks every frame that the charge point sent in RECORD (the central system's\n"
    "record.jsonl), its calls and its answers to the central system's calls, against the OCPP\n"
    "1.6 payload schemas in DIR/v16/schemas (DIR: the folder \"ocpp\" beside the program)\n"
    "and the rules of OCPP 1.6 and OCPP-J 1.6 on answers and error codes.\n"
    "Prints one line per failure with the frame and exits 1 when there is any, 0 otherwise.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string schemas;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    if (arg == "--schemas" && i + 1 < argc) {
      schemas = argv[++i];
    } else if (record.empty() && !arg.starts_with("-")) {
      record = arg;
    } else {
      std::fprintf(stderr, "dcf_central_system_check: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (record.empty()) {
    std::fprintf(stderr, "dcf_central_system_check: no record given\n%s", kUsage);
    return 2;
  }
  try {
    const std::filesystem::path root =
        schemas.empty() ? dcf::ocpp::default_schema_root() : std::filesystem::path(schemas);
    const std::vector<dcf::sim::central_system::FrameFailure> failures =
        dcf::sim::central_system::check_record_file(record, root);
    for (const auto& failure : failures) {
      std::printf("%s\n", dcf::sim::central_system::describe(failure).c_str());
    }
    if (failures.empty()) {
      std::printf("every frame of the charge point in %s passes\n", record.c_str());
    }
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dcf_central_system_check: %s\n", e.what());
    return 2;
  }
}
