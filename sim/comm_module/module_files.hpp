#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The files a station carries for its communication module, made for the module model: the
// firmware image (in the model's format) under the name the station looks for, and a parameter
// block (PIB) file.
namespace dcf::sim {

// Writes an image of `total_size` bytes that installs `version` as the station's firmware file
// in `folder` (made when missing); returns its path. std::invalid_argument for a size that
// cannot hold the image's header and CRC; dcf::OSError when it cannot be written.
std::string write_firmware_file(const std::string& folder, std::string_view version,
                                std::size_t total_size);

// The bytes of a PIB file of `size` bytes, zero but for its two regions, filled with
// `region1` and `region2` (each the first bytes of its region, repeated over it).
std::vector<std::uint8_t> pib_file_bytes(std::size_t size, std::vector<std::uint8_t> region1,
                                         std::vector<std::uint8_t> region2);

// The module's parameter block as a PIB file of the station holds it: the file's bytes from the
// position of module address 0 on (empty for a file too short to reach it).
std::vector<std::uint8_t> pib_block_of_file(const std::vector<std::uint8_t>& file);

}  // namespace dcf::sim
