#include "bluetooth/uart_service.hpp"

#include <algorithm>

#include "bluetooth/uart_ids.hpp"
#include "config/secret_mask.hpp"
#include "log/log_handler.hpp"
#include "log/mask.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::bluetooth {
namespace {

constexpr char DATA_SEPARATOR = ':';

enum class Utf8Form { whole, unfinished, malformed };

// Whether the bytes are well-formed UTF-8 text, text cut inside its last character (the first
// piece of a longer value), or neither.
Utf8Form utf8_form(const dbus::Bytes& value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char* reason = nullptr;
    if (toolbox::utf8::decode(text, pos, &reason) == toolbox::utf8::INVALID) {
      return std::string_view(reason) == "unexpected end of data" ? Utf8Form::unfinished
                                                                  : Utf8Form::malformed;
    }
  }
  return Utf8Form::whole;
}

// The offset a read or write asks for; 0 when it gives none.
std::size_t offset_of(const dbus::PropertyMap& options) {
  const dbus::Value* offset = dbus::find(options, "offset");
  return offset != nullptr && offset->type() == 'q' ? offset->as_uint16() : 0;
}

// The value a write leaves: the bytes written before up to the write's offset, then the written
// ones. A long value that a central writes in pieces arrives so, each piece at the offset where
// the one before ended; offset 0 starts a new value. An offset beyond the value written so far is
// refused with InvalidOffsetException.
dbus::Bytes assembled(const dbus::Bytes& before, const dbus::Bytes& piece,
                      const dbus::PropertyMap& options) {
  const std::size_t offset = offset_of(options);
  if (offset > before.size()) {
    throw InvalidOffsetException("offset " + std::to_string(offset) + " is beyond the " +
                                 std::to_string(before.size()) + " bytes written");
  }
  dbus::Bytes value(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(offset));
  value.insert(value.end(), piece.begin(), piece.end());
  return value;
}

// The written text as lines and the cache may show it: everything after the first ":" masked
// when the text's name (before "#" and ":") is a password or token property.
std::string shown_text(const std::string& text) {
  const auto colon = text.find(DATA_SEPARATOR);
  if (colon == std::string::npos ||
      !config::is_secret_property(std::string_view(text).substr(0, text.find_first_of("#:")))) {
    return text;
  }
  return text.substr(0, colon + 1) + std::string(log::kSecretMask);
}

// The device named in the options; refuses, before anything is read or changed, one that did
// not pair inside a pairing window (bluetooth/phone_record.hpp), or a call that names none.
std::string require_window_pairing(const Characteristic& characteristic, const PhoneRecord& phones,
                                   dcf::log::Logger& log, const char* operation,
                                   const dbus::PropertyMap& options) {
  const std::string device = device_in(options);
  if (!device.empty() && phones.holds_device(characteristic.connection(), device)) {
    return device;
  }
  log.warning(std::string(operation) + " refused for device " +
              (device.empty() ? std::string("(none named)") : device) +
              ": it did not pair in a pairing window");
  throw NotAuthorizedException("the device did not pair in a pairing window");
}

std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

}  // namespace

// --- TX --------------------------------------------------------------------------------------

TxCharacteristic::TxCharacteristic(dbus::Connection& bus, unsigned index, Service& service,
                                   ESP32Mock& esp32_mock, CommandDispatcher& ble_method_handler,
                                   const PhoneRecord& phones)
    : Characteristic(bus, index, UART_TX_CHARACTERISTIC_UUID, {"encrypt-write", "encrypt-read"},
                     service),
      _log([]() -> dcf::log::Logger& {
        auto& log = dcf::log::LogHandler::instance().get_logger("TxCharacteristic");
        log.info("Created!");
        return log;
      }()),
      _esp32_mock(esp32_mock),
      _ble_method_handler(ble_method_handler),
      _phones(phones) {}

std::string TxCharacteristic::selected_item(const std::string& device) const {
  const auto found = _exchanges.find(device);
  return found == _exchanges.end() ? std::string() : found->second.selected_item;
}

void TxCharacteristic::WriteValue(const dbus::Bytes& value, const dbus::PropertyMap& options) {
  Exchange& exchange =
      _exchanges[require_window_pairing(*this, _phones, _log, "WriteValue", options)];
  dbus::Bytes written = assembled(exchange.written, value, options);
  const Utf8Form form = utf8_form(written);
  if (form == Utf8Form::malformed) {
    throw FailedException("the request is not UTF-8 text");
  }
  exchange.written = std::move(written);
  if (form == Utf8Form::unfinished) {
    // Its next piece completes the request; until then nothing is selected.
    exchange.selected_item.clear();
    return;
  }
  exchange.selected_item.assign(exchange.written.begin(), exchange.written.end());
  const std::string shown = shown_text(exchange.selected_item);
  _log.info("WriteValue| selected_item set to " + shown);
  if (!_esp32_mock.is_property_set(shown)) {
    _esp32_mock.set_property(shown, 9);
  }
}

dbus::Bytes TxCharacteristic::ReadValue(const dbus::PropertyMap& options) {
  Exchange& exchange =
      _exchanges[require_window_pairing(*this, _phones, _log, "ReadValue", options)];
  const std::size_t offset = offset_of(options);
  const dbus::Bytes& last = exchange.last_answer;
  if (offset > 0) {
    // The rest of a long answer: what the central has not read yet.
    const std::size_t from = std::min(offset, last.size());
    return dbus::Bytes(last.begin() + static_cast<std::ptrdiff_t>(from), last.end());
  }
  exchange.last_answer = answer(exchange.selected_item);
  return exchange.last_answer;
}

dbus::Bytes TxCharacteristic::answer(std::string& selected_item) {
  if (selected_item.empty()) {
    const std::string_view none = "NO SELECTED ITEM";
    return dbus::Bytes(none.begin(), none.end());
  }
  try {
    std::string data;
    if (count(selected_item, ":") == 1) {
      const auto colon = selected_item.find(DATA_SEPARATOR);
      data = selected_item.substr(colon + 1);
      selected_item.resize(colon);
    }
    std::string pty = selected_item;
    std::string device_id;
    if (count(selected_item, device_id_separator) == 1) {
      const auto hash = selected_item.find(device_id_separator);
      pty = selected_item.substr(0, hash);
      device_id = selected_item.substr(hash + device_id_separator.size());
    }
    const std::string text =
        reply_text(_ble_method_handler.handle_command_request(pty, device_id, data));
    return dbus::Bytes(text.begin(), text.end());
  } catch (const std::exception& e) {
    _log.exception(std::string("Unexpected exception. ") + e.what());
  } catch (...) {
    _log.exception("Unexpected exception. ");
  }
  return {};
}

// --- RX --------------------------------------------------------------------------------------

RxCharacteristic::RxCharacteristic(dbus::Connection& bus, unsigned index, Service& service,
                                   ESP32Mock& esp32_mock, CommandDispatcher& ble_method_handler,
                                   const PhoneRecord& phones)
    : Characteristic(bus, index, UART_RX_CHARACTERISTIC_UUID,
                     {"write-without-response", "encrypt-write"}, service),
      _log(dcf::log::LogHandler::instance().get_logger("RxCharacteristic")),
      _esp32_mock(esp32_mock),
      _ble_method_handler(ble_method_handler),
      _phones(phones) {}

void RxCharacteristic::WriteValue(const dbus::Bytes& value, const dbus::PropertyMap& options) {
  dbus::Bytes& written =
      _written[require_window_pairing(*this, _phones, _log, "WriteValue", options)];
  written = assembled(written, value, options);
  try {
    execute(written);
  } catch (const std::exception& e) {
    _log.exception(std::string("Unexpected exception. ") + e.what());
  } catch (...) {
    _log.exception("Unexpected exception. ");
  }
}

void RxCharacteristic::execute(const dbus::Bytes& value) {
  const Utf8Form form = utf8_form(value);
  if (form == Utf8Form::malformed) {
    throw FailedException("the setting is not UTF-8 text");
  }
  if (form == Utf8Form::unfinished) {
    return;  // cut inside a character: its next piece completes it
  }
  const std::string ble_item(value.begin(), value.end());
  const std::string shown = shown_text(ble_item);
  _log.info("WriteValue| ble_item: " + shown);
  const auto colon = ble_item.find(DATA_SEPARATOR);
  if (colon == std::string::npos) {
    _log.info("Datos enviados (" + ble_item + ") no tienen el format correcto.");
    return;
  }
  std::string pty = ble_item.substr(0, colon);
  const std::string data = ble_item.substr(colon + 1);
  _esp32_mock.set_property(pty, shown.substr(colon + 1));
  std::string device_id;
  if (count(pty, device_id_separator) == 1) {
    const auto hash = pty.find(device_id_separator);
    device_id = pty.substr(hash + device_id_separator.size());
    pty.resize(hash);
  }
  _ble_method_handler.handle_command_set(pty, device_id, data);
}

// --- the service -----------------------------------------------------------------------------

UartService::UartService(dbus::Connection& bus, unsigned index,
                         CommandDispatcher& ble_method_handler, const PhoneRecord& phones)
    : Service(bus, index, UART_SERVICE_UUID, true), esp32_mock_obj(std::make_unique<ESP32Mock>()) {
  add_characteristic(std::make_shared<TxCharacteristic>(bus, 0, *this, *esp32_mock_obj,
                                                        ble_method_handler, phones));
  add_characteristic(std::make_shared<RxCharacteristic>(bus, 1, *this, *esp32_mock_obj,
                                                        ble_method_handler, phones));
}

}  // namespace dcf::bluetooth
