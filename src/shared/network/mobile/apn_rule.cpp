#include "network/mobile/apn_rule.hpp"

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::network::mobile {
namespace {

constexpr std::size_t MAX_HOST_LENGTH = 253;

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first character of `text` outside the allowed ones, printed; nothing when all are allowed.
std::optional<std::string> foreign_character(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!letter_or_digit(text[i]) && extra.find(text[i]) == std::string_view::npos) {
      return toolbox::py_repr_str(text.substr(i, 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> apn_fault(std::string_view apn) {
  if (apn.size() > MAX_APN_LENGTH) {
    return "APN longer than 100 characters";
  }
  if (auto bad = foreign_character(apn, ".-_")) {
    return "APN holds a character other than letters, digits, '.', '-' and '_': " + *bad;
  }
  return std::nullopt;
}

void check_apn(std::string_view apn) {
  if (auto fault = apn_fault(apn)) {
    throw dcf::ValueError(*fault);
  }
}

std::optional<std::string> ping_address_fault(std::string_view address) {
  if (address.empty()) {
    return "Empty ping address";
  }
  if (address.size() > MAX_HOST_LENGTH) {
    return "Ping address longer than 253 characters";
  }
  if (auto bad = foreign_character(address, ".-")) {
    return "Ping address holds a character other than letters, digits, '.' and '-': " + *bad;
  }
  return std::nullopt;
}

}  // namespace dcf::network::mobile
