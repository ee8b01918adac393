#include "app/rfid_setup.hpp"

#include <chrono>
#include <string>

#include "rfid/handler.hpp"
#include "rfid/rfidtag.hpp"
#include "rfid/thread.hpp"
#include "src/authorization/authorization.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/truthy.hpp"

namespace dcf::app {

std::optional<toolbox::DateTime> parse_creation_timestamp(std::string_view text) {
  const size_t point = text.find('.');
  std::chrono::microseconds fraction{0};
  if (point != std::string_view::npos) {
    const std::string_view digits = text.substr(point + 1);
    if (digits.empty() || digits.size() > 6) {
      return std::nullopt;
    }
    int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    for (size_t i = digits.size(); i < 6; ++i) {
      value *= 10;
    }
    fraction = std::chrono::microseconds{value};
    text = text.substr(0, point);
  }
  try {
    toolbox::DateTime time = rfid::parse_reg_time(text);
    time.clock += fraction;
    return time;
  } catch (const dcf::ValueError&) {
    return std::nullopt;
  }
}

void configure_rfid(log::Logger& logger, config::ConfigHandler& store) {
  rfid::RfidThread::set_rfid_enable_func([] {
    return toolbox::truthy(config::ConfigHandler::instance().get_config("RFID", "rfid_enable"));
  });
  rfid::RfidHandler::initialize(store.get_static_config("INTERNAL", "rfid_spi"),
                                store.get_static_config("INTERNAL", "rfid_gpio"));
  rfid::RfidHandler::set_store_sockets(
      {utils::get_constant({"redis", "volatile_socket"}).get<std::string>(),
       utils::get_constant({"redis", "persistent_socket"}).get<std::string>()});
  rfid::RfidHandler& service = rfid::RfidHandler::instance();
  // The supervisor's authorisation service, built here before any thread or fork: its listener
  // is the one place where the station's card reads are handled.
  authorization::Authorization::configure(
      utils::get_constant({"redis", "volatile_socket"}).get<std::string>(),
      utils::get_constant({"redis", "persistent_socket"}).get<std::string>());
  authorization::Authorization& authorization = authorization::Authorization::instance();
  service.set_rfid_read_cb(
      {"Authorization.process_tag_read",
       [&authorization](const toolbox::Json& msg) { authorization.process_tag_read(msg); }});

  const toolbox::Json created = store.get_static_config("PRODUCTION", "creation_timestamp");
  const std::optional<toolbox::DateTime> creation =
      created.is_string() ? parse_creation_timestamp(created.get_ref<const std::string&>())
                          : std::nullopt;
  if (!creation) {
    logger.error("Static property PRODUCTION creation_timestamp " + toolbox::py_repr(created) +
                 " is no date and time; automatic RFID registration stays off");
    return;
  }
  service.set_auto_reg_deadline({creation->clock + std::chrono::hours(24), std::nullopt});
}

}  // namespace dcf::app
