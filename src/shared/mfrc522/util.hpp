#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "mfrc522/rfid.hpp"

namespace dcf::mfrc522 {

using Key = std::array<uint8_t, 6>;
// One entry of a block update: a byte, or none to keep the card's byte.
using MaybeByte = std::optional<uint8_t>;

// A sector key as the installation settings write it: six bytes in decimal separated by commas
// ("17, 42, 99, 131, 77, 208"); dcf::ValueError otherwise.
Key parse_sector_key(std::string_view text);

// Work on the blocks of one MIFARE Classic card through one reader: remembers the card and the
// key, addresses blocks by sector and block, authenticates only when the block, key, method or
// card changes, merges partial updates into blocks, writes sector trailers and prints blocks.
// Texts go to `out`, one line each. One thread at a time, together with its reader.
class RFIDUtil {
 public:
  // `default_sector_key`: the installation's default key A and B of write_trailer.
  RFIDUtil(RFID& rfid, Key default_sector_key, std::ostream& out = std::cout);

  static int block_addr(int sector, int block) { return sector * 4 + block; }
  // "S1.0B3" for address 7.
  static std::string sector_string(int block_address);
  // Trailer bytes 6 to 8 for the access conditions of blocks 0 to 3 (lowest bit of each value).
  // dcf::IndexError when a list has fewer than four entries.
  static std::array<uint8_t, 3> get_access_bits(std::span<const int> c1, std::span<const int> c2,
                                                std::span<const int> c3);

  // Remembers the card (whatever the outcome) and selects it; true when the selection failed.
  bool set_tag(std::span<const uint8_t> uid);
  void auth(uint8_t auth_method, const Key& key);
  void deauth();
  bool is_tag_set_auth() const { return _uid && _key && _method; }
  bool do_auth(int block_address, bool force = false);
  // Defaults: the default sector key, access bits FF 07 80, user byte 0x69.
  bool write_trailer(int sector, std::optional<std::array<MaybeByte, 6>> key_a = std::nullopt,
                     std::array<MaybeByte, 3> auth_bits = {0xFF, 0x07, 0x80},
                     MaybeByte user_data = 0x69,
                     std::optional<std::array<MaybeByte, 6>> key_b = std::nullopt);
  // dcf::IndexError when an entry past the sixteenth holds a value, before anything is written.
  bool rewrite(int block_address, std::span<const MaybeByte> new_bytes);
  bool read_out(int block_address);
  void dump(int sectors = 16);

  bool debug = false;

 private:
  struct AuthGroup {
    int block_address;
    uint8_t method;
    Key key;
    Bytes uid;
    bool operator==(const AuthGroup&) const = default;
  };
  void print(const std::string& line);

  RFID& _rfid;
  Key _default_key;
  std::ostream& _out;
  std::optional<uint8_t> _method;
  std::optional<Key> _key;
  std::optional<Bytes> _uid;
  std::optional<AuthGroup> _last_auth;
};

}  // namespace dcf::mfrc522
