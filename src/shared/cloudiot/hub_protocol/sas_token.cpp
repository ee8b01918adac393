#include "cloudiot/hub_protocol/sas_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "cloudiot/hub_protocol/url_quote.hpp"
#include "toolbox/errors.hpp"

namespace dcf::cloudiot::hub_protocol {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(ALPHABET[(n >> 6) & 63]);
    out.push_back(ALPHABET[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(rest == 2 ? ALPHABET[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) {
        return std::nullopt;  // data after padding
      }
      v[k] = sextet(c);
      if (v[k] < 0) {
        return std::nullopt;
      }
    }
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (padding < 2) {
      out.push_back(static_cast<char>((n >> 8) & 0xff));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(n & 0xff));
    }
  }
  return out;
}

std::string token_resource(std::string_view host, std::string_view device_id) {
  std::string resource(host);
  resource += "/devices/";
  resource += device_id;
  return resource;
}

std::string make_sas_token(std::string_view resource, std::string_view key_base64,
                           std::int64_t expiry) {
  const std::optional<std::string> key = base64_decode(key_base64);
  if (!key || key->empty()) {
    throw ValueError("Invalid device key");
  }
  const std::string quoted_resource = url_quote(resource);
  const std::string to_sign = quoted_resource + "\n" + std::to_string(expiry);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest.data(),
           &digest_size) == nullptr) {
    throw RuntimeError("The token could not be signed");
  }
  const std::string signature =
      base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest_size));
  return "SharedAccessSignature sr=" + quoted_resource + "&sig=" + url_quote(signature) +
         "&se=" + std::to_string(expiry);
}

std::string device_user_name(std::string_view host, std::string_view device_id) {
  std::string name(host);
  name += "/";
  name += device_id;
  name += "/?api-version=";
  name += API_VERSION;
  return name;
}

}  // namespace dcf::cloudiot::hub_protocol
