#include "sim/comm_module/firmware_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace dcf::sim::firmware_image {
namespace {

constexpr std::size_t LENGTH_BYTES = 4;
constexpr std::size_t CRC_BYTES = 4;

std::vector<std::uint8_t>::iterator put_u32(std::vector<std::uint8_t>::iterator at,
                                            std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    *at++ = static_cast<std::uint8_t>(value >> shift);
  }
  return at;
}

std::uint32_t get_u32(std::span<const std::uint8_t> at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at a time; images are far smaller.
  crc = ::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

std::size_t overhead(std::string_view version) {
  return MAGIC.size() + 1 + version.size() + LENGTH_BYTES + CRC_BYTES;
}

std::vector<std::uint8_t> make(std::string_view version, std::span<const std::uint8_t> body) {
  if (version.size() > 0xFF) {
    throw std::invalid_argument("a version text has at most 255 bytes");
  }
  // Sized once and filled in place.
  std::vector<std::uint8_t> image(overhead(version) + body.size());
  auto at = std::copy(MAGIC.begin(), MAGIC.end(), image.begin());
  *at++ = static_cast<std::uint8_t>(version.size());
  at = std::copy(version.begin(), version.end(), at);
  at = put_u32(at, static_cast<std::uint32_t>(body.size()));
  at = std::copy(body.begin(), body.end(), at);
  put_u32(at, crc32(std::span<const std::uint8_t>(image.data(), image.size() - CRC_BYTES)));
  return image;
}

std::vector<std::uint8_t> make_of_size(std::string_view version, std::size_t total_size) {
  if (total_size < overhead(version)) {
    throw std::invalid_argument("an image of " + std::to_string(total_size) +
                                " bytes cannot hold its header and CRC");
  }
  std::vector<std::uint8_t> body(total_size - overhead(version));
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  }
  return make(version, body);
}

Prefix read_prefix(std::span<const std::uint8_t> bytes) {
  Prefix prefix;
  const std::size_t magic = std::min(bytes.size(), MAGIC.size());
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(magic),
                  MAGIC.begin())) {
    prefix.bad_magic = true;
    return prefix;
  }
  if (bytes.size() <= MAGIC.size()) {
    return prefix;
  }
  const std::size_t version_size = bytes[MAGIC.size()];
  const std::size_t length_at = MAGIC.size() + 1 + version_size;
  if (bytes.size() < length_at + LENGTH_BYTES) {
    return prefix;
  }
  prefix.total_size = length_at + LENGTH_BYTES + get_u32(bytes.subspan(length_at)) + CRC_BYTES;
  return prefix;
}

std::optional<std::string> check(std::span<const std::uint8_t> image) {
  const Prefix prefix = read_prefix(image);
  if (prefix.bad_magic || !prefix.total_size || *prefix.total_size != image.size()) {
    return std::nullopt;
  }
  const std::size_t crc_at = image.size() - CRC_BYTES;
  if (crc32(image.first(crc_at)) != get_u32(image.subspan(crc_at))) {
    return std::nullopt;
  }
  const std::size_t version_size = image[MAGIC.size()];
  const auto version = image.subspan(MAGIC.size() + 1, version_size);
  return std::string(version.begin(), version.end());
}

}  // namespace dcf::sim::firmware_image
