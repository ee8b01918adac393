#include "cloudiot/hub_protocol/url_quote.hpp"

#include "toolbox/percent_encoding.hpp"

namespace dcf::cloudiot::hub_protocol {

std::string url_quote(std::string_view text) {
  return toolbox::percent_encode(text);
}

std::optional<std::string> url_unquote(std::string_view text) {
  return toolbox::percent_decode(text);
}

}  // namespace dcf::cloudiot::hub_protocol
