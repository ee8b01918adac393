#pragma once

#include <cstddef>
#include <string>

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "getmeasurespowermeter": one HTTP GET of "/services/data.xml?user=...&password=..." on the
// power meter at "ip":"port" of the local network, 5 s at most, redirects not followed; answers
// the page as text whatever the HTTP status. The address is checked before any request: "ip" an
// IP address or a host name, "port" 1 to 65535; "user" and "password" texts or numbers,
// percent-encoded as query values.
class GetMeasuresPowerMeterMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  // The most a method answer carries (the hub's limit), in bytes of the answer's JSON text.
  static constexpr std::size_t MAX_ANSWER_BYTES = 128 * 1024;
  static constexpr long TIMEOUT_MS = 5000;

  GetMeasuresPowerMeterMethodHandler();

  // The page's bytes as text: in the character set that `content_type` declares, else UTF-8;
  // bytes that do not decode become U+FFFD.
  static std::string decode_body(const std::string& body, const std::string& content_type);

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
