// The module model delivered with a station's parameter block: it reports the file's regions from
// the start, so a station with that file finds nothing to write.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/comm_module/module_files.hpp"
#include "sim/comm_module/station_services.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::sim {
namespace {

std::string repeat(const std::string& hex, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += hex;
  }
  return text;
}

TEST(DeliveredPib, TheModelReportsTheFilesRegionsAndKeepsWhatIsWritten) {
  dcf::testing::TempDir dir("dcf-pib");
  const std::string path = (dir.path() / "station.pib").string();
  const std::vector<std::uint8_t> file = pib_file_bytes(9152, {0x5a}, {0xa5});
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  StationModuleModel module({{"pib_file", path}});
  EXPECT_EQ(module.command({"service", "0x2a", "read", "3880", "578"}), repeat("5a", 578));
  EXPECT_EQ(module.command({"service", "0x2a", "read", "5233", "4"}), "a5a5a5a5");
  EXPECT_EQ(module.command({"service", "0x2a", "read", "3879", "1"}), "00");
  module.command({"service", "0x2a", "write", "5233", "01020304"});
  EXPECT_EQ(module.command({"service", "0x2a", "read", "5233", "4"}), "01020304");

  // A file that does not reach module address 0 leaves the block zero; a missing one is refused.
  const std::string short_path = (dir.path() / "short.pib").string();
  std::ofstream(short_path) << "short";
  StationModuleModel blank({{"pib_file", short_path}});
  EXPECT_EQ(blank.command({"service", "0x2a", "read", "5233", "4"}), "00000000");
  EXPECT_THROW(StationModuleModel({{"pib_file", path + ".missing"}}), std::invalid_argument);
  EXPECT_THROW(StationModuleModel({{"pib", path}}), std::invalid_argument);
}

}  // namespace
}  // namespace dcf::sim
