#include "src/evse/framing/framingapidef.hpp"

#include <algorithm>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::framing {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_hex_value(std::string& out, unsigned value) {
  out += "0x";
  if (value >= 0x10) {
    out.push_back(HEX_DIGITS[value >> 4]);
  }
  out.push_back(HEX_DIGITS[value & 0xF]);
}

}  // namespace

Frame::Frame(Bytes binary_string) : _binary_string(std::move(binary_string)) {
  const std::size_t n = _binary_string.size();
  if (n < 4) {
    throw dcf::IndexError("index out of range");
  }
  _mod_id = _binary_string[1];
  _sub_id = _binary_string[2];
  _req_id = _binary_string[3];
  if (n >= 6) {
    _payload_len = static_cast<std::uint16_t>(_binary_string[4] << 8 | _binary_string[5]);
  } else {
    _payload_len = n == 5 ? _binary_string[4] : 0;
  }
  _payload_size =
      n > PAYLOAD_OFFSET
          ? static_cast<std::uint32_t>(std::min<std::size_t>(_payload_len, n - PAYLOAD_OFFSET))
          : 0;
  _crc = _binary_string[n - 2];
}

std::string Frame::raw_hex() const {
  std::string out;
  out.reserve(_binary_string.size() * 3);
  for (const std::uint8_t byte : _binary_string) {
    if (!out.empty()) {
      out.push_back('_');
    }
    out.push_back(HEX_DIGITS[byte >> 4]);
    out.push_back(HEX_DIGITS[byte & 0xF]);
  }
  return out;
}

void Frame::append_str(std::string& out) const {
  out += "mod_id: ";
  append_hex_value(out, _mod_id);
  out += ", sub_id: ";
  append_hex_value(out, _sub_id);
  out += ", req_id: ";
  out += std::to_string(_req_id);
  out += ", payload: ";
  toolbox::append_py_repr_bytes(out, payload());
}

std::string Frame::str() const {
  std::string out;
  out.reserve(48 + _payload_size * 2);
  append_str(out);
  return out;
}

}  // namespace dcf::evse::framing
