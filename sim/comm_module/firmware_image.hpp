#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The module model's own firmware image format, as the generator writes it and the model's
// firmware service checks it:
//   magic "DCFWBIMG" (8 bytes)
//   version length (1 byte), version text
//   body length (4 bytes, big-endian), body
//   CRC-32 of every byte before it (4 bytes, big-endian)
namespace dcf::sim::firmware_image {

inline constexpr std::string_view MAGIC = "DCFWBIMG";

// The bytes of an image around `body`; std::invalid_argument for a version longer than 255 bytes.
std::vector<std::uint8_t> make(std::string_view version, std::span<const std::uint8_t> body);
// An image of exactly `total_size` bytes whose body is a fixed byte pattern;
// std::invalid_argument when the size cannot hold the header and the CRC.
std::vector<std::uint8_t> make_of_size(std::string_view version, std::size_t total_size);
// The bytes an image of this version has besides its body.
std::size_t overhead(std::string_view version);

// What the first bytes of an image tell.
struct Prefix {
  bool bad_magic = false;
  std::optional<std::size_t> total_size;  // once the header is in
};
Prefix read_prefix(std::span<const std::uint8_t> bytes);

// The version an image installs, when it is complete and its CRC matches.
std::optional<std::string> check(std::span<const std::uint8_t> image);

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace dcf::sim::firmware_image
