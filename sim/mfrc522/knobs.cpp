#include "sim/mfrc522/knobs.hpp"

#include <vector>

#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::sim::mfrc522 {
namespace {

const char* const kUsage =
    "expected: card place|remove <uid hex>, card clear, cards, unplugged on|off, "
    "noise <gain>|off";

int hex_digit(char c, std::string_view hex) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  throw dcf::ValueError("not a hex digit in the UID '" + std::string(hex) + "'");
}

std::vector<uint8_t> parse_uid(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 14 && hex.size() != 20) {
    throw dcf::ValueError("a card UID is 8, 14 or 20 hex digits, got '" + std::string(hex) + "'");
  }
  std::vector<uint8_t> uid;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uid.push_back(static_cast<uint8_t>(hex_digit(hex[i], hex) * 16 + hex_digit(hex[i + 1], hex)));
  }
  return uid;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string run_knob(Chip& chip, std::string_view command) {
  const std::vector<std::string_view> words = toolbox::split_whitespace(command);
  if (words.empty()) {
    throw dcf::ValueError(kUsage);
  }
  if (words[0] == "cards" && words.size() == 1) {
    std::string out;
    for (const auto& uid : chip.cards()) {
      out += hex_text(uid) + "\n";
    }
    return out;
  }
  if (words[0] == "card" && words.size() == 3 && words[1] == "place") {
    chip.place_card(parse_uid(words[2]));
    return "ok";
  }
  if (words[0] == "card" && words.size() == 3 && words[1] == "remove") {
    if (!chip.remove_card(parse_uid(words[2]))) {
      throw dcf::ValueError("no card " + std::string(words[2]) + " in the field");
    }
    return "ok";
  }
  if (words[0] == "card" && words.size() == 2 && words[1] == "clear") {
    chip.remove_all_cards();
    return "ok";
  }
  if (words[0] == "unplugged" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    chip.set_unplugged(words[1] == "on");
    return "ok";
  }
  if (words[0] == "noise" && words.size() == 2) {
    if (words[1] == "off") {
      chip.set_noise_from_gain(std::nullopt);
      return "ok";
    }
    if (words[1].size() == 1 && words[1][0] >= '0' && words[1][0] <= '7') {
      chip.set_noise_from_gain(words[1][0] - '0');
      return "ok";
    }
    throw dcf::ValueError("noise takes a gain 0 to 7 or off, got '" + std::string(words[1]) + "'");
  }
  throw dcf::ValueError(std::string(kUsage) + "; got '" + std::string(command) + "'");
}

}  // namespace dcf::sim::mfrc522
