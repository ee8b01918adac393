#include "sim/comm_module/module_files.hpp"

#include <filesystem>
#include <stdexcept>

#include "sim/comm_module/firmware_image.hpp"
#include "src/evse/whitebeet/constants.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::sim {
namespace {

// Where a station looks for the module's files: the firmware file's name around the version the
// station expects (whatever the image inside installs), and the two parameter-block regions (module
// address, length) with the file position of module address 0.
constexpr std::string_view FIRMWARE_PREFIX = "WHITEBEET_ISO15118_EVSE_";
constexpr std::string_view FIRMWARE_SUFFIX = ".fwu";
constexpr std::size_t PIB_FILE_OFFSET = 960;
struct PibRegion {
  std::size_t address;
  std::size_t length;
};
constexpr PibRegion PIB_REGIONS[] = {{3880, 578}, {5233, 4}};

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string write_firmware_file(const std::string& folder, std::string_view version,
                                std::size_t total_size) {
  const std::vector<std::uint8_t> image = firmware_image::make_of_size(version, total_size);
  std::filesystem::create_directories(folder);
  const std::string path =
      (std::filesystem::path(folder) /
       (std::string(FIRMWARE_PREFIX) + std::string(evse::whitebeet::FW_VERSION) +
        std::string(FIRMWARE_SUFFIX)))
          .string();
  toolbox::atomic_write(path, as_text(image));
  return path;
}

std::vector<std::uint8_t> pib_file_bytes(std::size_t size, std::vector<std::uint8_t> region1,
                                         std::vector<std::uint8_t> region2) {
  std::vector<std::uint8_t> file(size, 0x00);
  const std::vector<std::uint8_t>* fills[] = {&region1, &region2};
  for (std::size_t r = 0; r < std::size(PIB_REGIONS); ++r) {
    const std::vector<std::uint8_t>& fill = *fills[r];
    if (fill.empty()) {
      continue;
    }
    const std::size_t start = PIB_FILE_OFFSET + PIB_REGIONS[r].address;
    for (std::size_t i = 0; i < PIB_REGIONS[r].length; ++i) {
      if (start + i < size) {
        file[start + i] = fill[i % fill.size()];
      }
    }
  }
  return file;
}

std::vector<std::uint8_t> pib_block_of_file(const std::vector<std::uint8_t>& file) {
  if (file.size() <= PIB_FILE_OFFSET) {
    return {};
  }
  return {file.begin() + static_cast<std::ptrdiff_t>(PIB_FILE_OFFSET), file.end()};
}

}  // namespace dcf::sim
