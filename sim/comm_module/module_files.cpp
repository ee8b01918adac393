#include "sim/comm_module/module_files.hpp"

#include <filesystem>
#include <stdexcept>

#include "sim/comm_module/firmware_image.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "src/evse/whitebeet/updater/pib_updater.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::sim {
namespace {

using evse::whitebeet::PIBUpdater;

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string write_firmware_file(const std::string& folder, std::string_view version,
                                std::size_t total_size) {
  const std::vector<std::uint8_t> image = firmware_image::make_of_size(version, total_size);
  std::filesystem::create_directories(folder);
  const std::string path = evse::whitebeet::FirmwareUpdater::firmware_file_path(folder);
  toolbox::atomic_write(path, as_text(image));
  return path;
}

std::vector<std::uint8_t> pib_file_bytes(std::size_t size, std::vector<std::uint8_t> region1,
                                         std::vector<std::uint8_t> region2) {
  std::vector<std::uint8_t> file(size, 0x00);
  const std::vector<std::uint8_t>* fills[] = {&region1, &region2};
  for (std::size_t r = 0; r < PIBUpdater::_frames.size(); ++r) {
    const std::vector<std::uint8_t>& fill = *fills[r];
    if (fill.empty()) {
      continue;
    }
    const std::size_t start =
        PIBUpdater::_pib_offset + static_cast<std::size_t>(PIBUpdater::_frames[r].address);
    for (std::size_t i = 0; i < static_cast<std::size_t>(PIBUpdater::_frames[r].length); ++i) {
      if (start + i < size) {
        file[start + i] = fill[i % fill.size()];
      }
    }
  }
  return file;
}

}  // namespace dcf::sim
