#pragma once

#include <map>
#include <memory>
#include <string>

#include "bluetooth/command_dispatcher.hpp"
#include "bluetooth/gatt_server.hpp"
#include "bluetooth/phone_record.hpp"
#include "bluetooth/property_cache.hpp"
#include "log/logger.hpp"

// The UART service through which the app talks to the station: requests written to TX and
// answered on its next read, settings written to RX. Texts name a connector by its device id
// after "#" and carry data or a value after ":".
//
// A write's "offset" option places its bytes in the value written so far, as a central writes a
// long value in pieces: the value is what was written up to the offset, then the new bytes; a
// write at offset 0 starts a new value, and an offset beyond the value written so far is refused
// with "org.bluez.Error.InvalidOffset" and changes nothing. A value cut inside a character waits
// for its next piece.
//
// Both characteristics serve only a device that paired inside a pairing window, as BlueZ names it
// in the options of each read and write ("device"), by the station's record of such phones
// (bluetooth/phone_record.hpp): any other, or a call naming none, is refused with
// "org.bluez.Error.NotAuthorized" (a warning line) before anything is read, run or noted.
// BlueZ's encryption flags come first: an unpaired central does not get this far. Each device has
// its own request, value written and answer: one phone never reads another's.
namespace dcf::bluetooth {

class UartService;

// Requests: a write stores the text, a read runs it through the dispatcher and answers the UTF-8
// bytes of the reply's text.
class TxCharacteristic : public Characteristic {
 public:
  TxCharacteristic(dbus::Connection& bus, unsigned index, Service& service, ESP32Mock& esp32_mock,
                   CommandDispatcher& ble_method_handler, const PhoneRecord& phones);

  // A read without an offset, or at offset 0, computes the answer; a read at a later offset
  // serves the rest of the last answer computed, without running the request again. A failed
  // request is logged and answered with no bytes.
  dbus::Bytes ReadValue(const dbus::PropertyMap& options) override;
  // Stores the text as the request of the next read; a value that is not UTF-8 is refused with
  // "org.bluez.Error.Failed" and changes nothing.
  void WriteValue(const dbus::Bytes& value, const dbus::PropertyMap& options) override;

  // The request text the device last wrote (shortened by the first read that splits off its
  // data); empty for a device that wrote none.
  std::string selected_item(const std::string& device) const;

  const std::string device_id_separator = "#";

 private:
  // What one device wrote and was answered.
  struct Exchange {
    std::string selected_item;
    dbus::Bytes written;      // the value as written, pieces joined at their offsets
    dbus::Bytes last_answer;  // what the last read at offset 0 answered
  };
  dbus::Bytes answer(std::string& selected_item);

  dcf::log::Logger& _log;
  ESP32Mock& _esp32_mock;
  CommandDispatcher& _ble_method_handler;
  const PhoneRecord& _phones;
  std::map<std::string, Exchange> _exchanges;  // by device path
};

// Settings: each write runs the setting of the value as written through the dispatcher at once
// (a write at a later offset runs the joined value again, never its piece alone). A failure is
// logged and the write still succeeds.
class RxCharacteristic : public Characteristic {
 public:
  RxCharacteristic(dbus::Connection& bus, unsigned index, Service& service, ESP32Mock& esp32_mock,
                   CommandDispatcher& ble_method_handler, const PhoneRecord& phones);

  void WriteValue(const dbus::Bytes& value, const dbus::PropertyMap& options) override;

  const std::string device_id_separator = "#";

 private:
  void execute(const dbus::Bytes& value);

  dcf::log::Logger& _log;
  ESP32Mock& _esp32_mock;
  CommandDispatcher& _ble_method_handler;
  const PhoneRecord& _phones;
  // By device path: the value as written, pieces joined at their offsets.
  std::map<std::string, dbus::Bytes> _written;
};

// The primary service "5000" with TX (index 0) and RX (index 1), which share its cache.
class UartService : public Service {
 public:
  // `phones` outlives the service.
  UartService(dbus::Connection& bus, unsigned index, CommandDispatcher& ble_method_handler,
              const PhoneRecord& phones);

  // A copy of the cache's map; safe from any thread.
  toolbox::Json get_mock_data() const { return esp32_mock_obj->get_mock_data(); }

  // Made before the characteristics, which refer to it.
  const std::unique_ptr<ESP32Mock> esp32_mock_obj;
};

}  // namespace dcf::bluetooth
