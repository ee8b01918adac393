#include "network/mobile/data.hpp"

namespace dcf::network::mobile {

const std::array<ApnEntry, 52> APN_DATA = {{
    {"90140", "iot.1nce.net"},             // 1NCE (international IoT)
    {"29505", "em"},                       // emnify (Liechtenstein)
    {"21403", "orangeworld"},              // Orange Spain
    {"21404", "internet"},                 // Yoigo
    {"21405", "movistar.es"},              // Movistar (Telefónica Spain)
    {"21407", "telefonica.es"},            // Movistar (Telefónica Spain)
    {"21408", "internet.euskaltel.mobi"},  // Euskaltel
    {"21401", "airtelnet.es"},             // Vodafone Spain
    {"21406", "airtelnet.es"},             // Vodafone Spain (enabler)
    {"21409", "orangeworld"},              // Orange Spain (enabler)
    {"21417", "internet.mundo-r.com"},     // R Cable
    {"21418", "internet.ono.com"},         // ONO
    {"21419", "gprs-service.com"},         // Simyo
    {"21421", "jazzinternet"},             // Jazztel
    {"21422", "internet.digimobil.es"},    // DIGI Spain
    {"21425", "data.lycamobile.es"},       // Lycamobile Spain
    {"26806", "internet"},                 // MEO
    {"26801", "net2.vodafone.pt"},         // Vodafone Portugal
    {"26803", "umts"},                     // NOS
    {"26802", "internet"},                 // MEO
    {"26804", "net2.vodafone.pt"},         // Lycamobile Portugal (Vodafone network)
    {"20801", "orange"},                   // Orange France
    {"20802", "orange"},                   // Orange France
    {"20808", "sl2sfr"},                   // SFR
    {"20810", "sl2sfr"},                   // SFR
    {"20820", "mmsbouygtel.com"},          // Bouygues Telecom
    {"22201", "ibox.tim.it"},              // TIM
    {"22210", "mobile.vodafone.it"},       // Vodafone Italy
    {"22288", "internet.it"},              // WindTre
    {"22250", "iliad"},                    // Iliad Italy
    {"22208", "apn.fastweb.it"},           // Fastweb
    {"22233", "mobile.vodafone.it"},       // PosteMobile
    {"20601", "internet.proximus.be"},     // Proximus
    {"20610", "mworld.be"},                // Orange Belgium
    {"20620", "gprs.base.be"},             // BASE (Telenet)
    {"20612", "web"},                      // Belgium, network code 12
    {"20416", "internet"},                 // Odido (T-Mobile Netherlands)
    {"20402", "internet"},                 // Tele2 Netherlands
    {"20408", "internet"},                 // KPN
    {"20404", "live.vodafone.com"},        // Vodafone Netherlands
    {"20409", "internet"},                 // Lycamobile Netherlands
    {"24603", "gprs.omnitel.net"},         // Tele2 Lithuania
    {"24601", "gprs.omnitel.net"},         // Telia Lithuania
    {"24602", "internet"},                 // Bitė
    {"29341", "internet"},                 // Telekom Slovenije
    {"29340", "websi"},                    // A1 Slovenija
    {"29370", "internet"},                 // Telemach
    {"29364", "internet.t-2.net"},         // T-2
    {"22610", "net"},                      // Orange Romania
    {"22605", "internet"},                 // DIGI Romania
    {"22601", "live.vodafone.com"},        // Vodafone Romania
    {"22603", "internet.telekom"},         // Telekom Romania Mobile
}};

std::optional<std::string> apn_for_operator(std::string_view code) {
  for (const auto& [key, apn] : APN_DATA) {
    if (key == code) {
      return std::string(apn);
    }
  }
  return std::nullopt;
}

}  // namespace dcf::network::mobile
