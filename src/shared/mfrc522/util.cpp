#include "mfrc522/util.hpp"

#include <cstdio>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::mfrc522 {
namespace {

// "[0, 7, 255]"
template <typename Range>
std::string bytes_text(const Range& bytes) {
  return toolbox::py_repr(toolbox::Json(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

}  // namespace

Key parse_sector_key(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  Key key{};
  bool ok = parts.size() == key.size();
  for (size_t i = 0; ok && i < key.size(); ++i) {
    try {
      const int64_t value = toolbox::parse_int(parts[i]);
      ok = value >= 0 && value <= 255;
      key[i] = static_cast<uint8_t>(value);
    } catch (const dcf::ValueError&) {
      ok = false;
    }
  }
  if (!ok) {
    throw dcf::ValueError("A sector key is six bytes 0 to 255 separated by commas");
  }
  return key;
}

RFIDUtil::RFIDUtil(RFID& rfid, Key default_sector_key, std::ostream& out)
    : _rfid(rfid), _default_key(default_sector_key), _out(out) {}

std::string RFIDUtil::sector_string(int block_address) {
  const int block = block_address % 4;
  char sector[32];
  std::snprintf(sector, sizeof sector, "%.1f", static_cast<double>(block_address - block) / 4.0);
  return "S" + std::string(sector) + "B" + std::to_string(block);
}

std::array<uint8_t, 3> RFIDUtil::get_access_bits(std::span<const int> c1, std::span<const int> c2,
                                                 std::span<const int> c3) {
  if (c1.size() < 4 || c2.size() < 4 || c3.size() < 4) {
    throw dcf::IndexError("tuple index out of range");
  }
  int byte_6 = 0;
  int byte_7 = 0;
  int byte_8 = 0;
  for (int k = 0; k < 4; ++k) {
    const int b1 = c1[static_cast<size_t>(k)] & 1;
    const int b2 = c2[static_cast<size_t>(k)] & 1;
    const int b3 = c3[static_cast<size_t>(k)] & 1;
    byte_6 |= ((1 - b1) << k) | ((1 - b2) << (k + 4));
    byte_7 |= ((1 - b3) << k) | (b1 << (k + 4));
    byte_8 |= (b2 << k) | (b3 << (k + 4));
  }
  return {static_cast<uint8_t>(byte_6), static_cast<uint8_t>(byte_7), static_cast<uint8_t>(byte_8)};
}

void RFIDUtil::print(const std::string& line) {
  _out << line << '\n';
}

bool RFIDUtil::set_tag(std::span<const uint8_t> uid) {
  if (debug) {
    print("Selecting UID " + bytes_text(uid));
  }
  if (_uid) {
    deauth();
  }
  _uid = Bytes(uid.begin(), uid.end());
  return _rfid.select_tag(*_uid);
}

void RFIDUtil::auth(uint8_t auth_method, const Key& key) {
  _method = auth_method;
  _key = key;
  if (debug) {
    print("Changing used auth key to " + bytes_text(key) + " using method " +
          (auth_method == RFID::auth_a ? "A" : "B"));
  }
}

void RFIDUtil::deauth() {
  _method.reset();
  _key.reset();
  _last_auth.reset();
  if (debug) {
    print("Changing auth key and method to None");
  }
  if (_rfid.authed()) {
    _rfid.stop_crypto();
    if (debug) {
      print("Stopping crypto1");
    }
  }
}

bool RFIDUtil::do_auth(int block_address, bool force) {
  AuthGroup group{block_address, _method.value_or(0), _key.value_or(Key{}), _uid.value_or(Bytes{})};
  if (_last_auth != group || force) {
    if (debug) {
      print("Calling card_auth on UID " + bytes_text(group.uid));
    }
    _last_auth = group;
    return _rfid.card_auth(group.method, static_cast<uint8_t>(block_address), group.key, group.uid);
  }
  if (debug) {
    print("Not calling card_auth - already authed");
  }
  return false;
}

bool RFIDUtil::rewrite(int block_address, std::span<const MaybeByte> new_bytes) {
  for (size_t i = 16; i < new_bytes.size(); ++i) {
    if (new_bytes[i]) {
      throw dcf::IndexError("list assignment index out of range");
    }
  }
  if (!is_tag_set_auth()) {
    return true;
  }
  if (const bool error = do_auth(block_address); error) {
    return error;
  }
  auto [error, data] = _rfid.read(static_cast<uint8_t>(block_address));
  if (error) {
    return true;
  }
  for (size_t i = 0; i < new_bytes.size() && i < 16; ++i) {
    if (new_bytes[i]) {
      if (debug) {
        print("Changing pos " + std::to_string(i) + " with current value " +
              std::to_string(data[i]) + " to " + std::to_string(*new_bytes[i]));
      }
      data[i] = *new_bytes[i];
    }
  }
  const bool write_error = _rfid.write(static_cast<uint8_t>(block_address), data);
  if (debug) {
    print("Writing " + bytes_text(data) + " to " + sector_string(block_address));
  }
  return write_error;
}

bool RFIDUtil::write_trailer(int sector, std::optional<std::array<MaybeByte, 6>> key_a,
                             std::array<MaybeByte, 3> auth_bits, MaybeByte user_data,
                             std::optional<std::array<MaybeByte, 6>> key_b) {
  std::array<MaybeByte, 16> trailer;
  for (size_t i = 0; i < 6; ++i) {
    trailer[i] = key_a ? (*key_a)[i] : MaybeByte(_default_key[i]);
    trailer[10 + i] = key_b ? (*key_b)[i] : MaybeByte(_default_key[i]);
  }
  for (size_t i = 0; i < 3; ++i) {
    trailer[6 + i] = auth_bits[i];
  }
  trailer[9] = user_data;
  return rewrite(block_addr(sector, 3), trailer);
}

bool RFIDUtil::read_out(int block_address) {
  if (!is_tag_set_auth()) {
    return true;
  }
  if (!do_auth(block_address)) {
    const auto [error, data] = _rfid.read(static_cast<uint8_t>(block_address));
    print(sector_string(block_address) + ": " + bytes_text(data));
  } else {
    print("Error on " + sector_string(block_address));
  }
  return false;
}

void RFIDUtil::dump(int sectors) {
  for (int address = 0; address < sectors * 4; ++address) {
    (void)read_out(address);
  }
}

}  // namespace dcf::mfrc522
