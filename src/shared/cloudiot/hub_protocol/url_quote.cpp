#include "cloudiot/hub_protocol/url_quote.hpp"

#include <charconv>

#include "toolbox/percent_encoding.hpp"

namespace dcf::cloudiot::hub_protocol {

std::string url_quote(std::string_view text) {
  return toolbox::percent_encode(text);
}

std::optional<std::string> url_unquote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    unsigned value = 0;
    const char* digits = text.data() + i + 1;
    const auto [end, ec] = std::from_chars(digits, digits + 2, value, 16);
    if (ec != std::errc() || end != digits + 2) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

}  // namespace dcf::cloudiot::hub_protocol
