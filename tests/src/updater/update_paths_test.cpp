#include "src/updater/update_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "updater/text_file.hpp"

namespace dcf::morlan::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdatePathsTest, TheTwoRootsLieInTheInstallationFolder) {
  EXPECT_EQ(update_path(), "/home/pi/dc_faxon/src/updater/files");
  EXPECT_EQ(shared_update_path(), "/home/pi/dc_faxon/src/shared/updater/files");
}

// What a release ships must read as the steps read it.
TEST(UpdatePathsTest, EveryShippedFileIsUtf8Text) {
  size_t files = 0;
  for (const char* root : {"updater_files", "shared_updater_files"}) {
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(DCF_SOURCE_DIR) / "resources" / root)) {
      if (entry.is_regular_file()) {
        EXPECT_NO_THROW(dcf::updater::read_text(entry.path())) << entry.path();
        ++files;
      }
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace dcf::morlan::updater
