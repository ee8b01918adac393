#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "error_reporting/handler.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::evse::whitebeet::testing {

// (Header only.) The driver on the module model, a folder for the module's files and the fault
// registry on the Redis pair, empty at the start.
class UpdaterFixture : public DriverFixture {
 protected:
  UpdaterFixture() {
    const auto& pair = dcf::testing::RedisPair::get();
    pair.flush_all();
    error_reporting::ErrorHandler::configure(
        {.volatile_sock = pair.volatile_socket(), .persistent_sock = pair.persistent_socket()});
  }

  // The messages of the recorded faults of the code SLAC.
  static std::vector<std::string> slac_faults() {
    std::vector<std::string> found;
    for (const auto& error : error_reporting::ErrorHandler().get_errors_to_report()) {
      if (error.code == error_reporting::ErrorCode::SLAC) {
        found.push_back(error.message);
      }
    }
    return found;
  }

  // The payloads (lower-case hex, no blanks) of the frames in the module's trace with this
  // direction (">" from the host, "<" from the module), module id and sub id, in order.
  std::vector<std::string> traced(std::string_view direction, std::uint8_t mod_id,
                                  std::uint8_t sub_id) {
    const std::string prefix = fmt::format("{} {:02x} {:02x} ", direction, mod_id, sub_id);
    std::vector<std::string> found;
    for (const std::string& line : link().trace()) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos || line.compare(blank + 1, prefix.size(), prefix) != 0) {
        continue;
      }
      // Skip the request id; the rest are the payload's bytes.
      std::string payload;
      const std::size_t start = blank + 1 + prefix.size() + 2;
      for (std::size_t i = start; i < line.size(); ++i) {
        if (line[i] != ' ') {
          payload.push_back(line[i]);
        }
      }
      found.push_back(std::move(payload));
    }
    return found;
  }

  dcf::testing::TempDir files{"dcf-wbupdate"};
};

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += fmt::format("{:02x}", b);
  }
  return text;
}

}  // namespace dcf::evse::whitebeet::testing
