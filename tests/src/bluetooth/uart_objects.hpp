#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bluetooth/pairing_agent.hpp"
#include "bluetooth/pairing_recorder.hpp"
#include "bluetooth/phone_record.hpp"
#include "bluetooth/uart_application.hpp"
#include "tests/fixtures/serving_thread.hpp"

namespace dcf::morlan::bluetooth::testing {

// The station's exported objects (agent, UART application, advertisement) on a serving thread,
// with the record of phones in `record_file` kept by its recorder, registered with BlueZ as the
// peripheral registers them; the pairing window opens when the application is registered.
struct UartObjects {
  UartObjects(dcf::bluetooth::dbus::Connection& bus, const std::string& name,
              dcf::bluetooth::CommandDispatcher& dispatcher,
              const std::filesystem::path& record_file);

  // On the serving thread: the agent at once, then both registrations; answers land in events.
  void register_all();
  dcf::bluetooth::TxCharacteristic& tx();

  dcf::bluetooth::dbus::Connection& connection;
  dcf::bluetooth::PhoneRecord phones;
  dcf::bluetooth::Agent agent;
  dcf::bluetooth::PairingRecorder recorder;
  dcf::bluetooth::UartApplication app;
  dcf::bluetooth::UartAdvertisement ad;
  std::vector<std::string> events;  // on the serving thread
};

// Registers `objects` on their serving thread and gives the two answers, once both are in (what
// arrived within the patience otherwise).
std::vector<std::string> register_with_bluez(dcf::testing::ServingThread& serving,
                                             UartObjects& objects);

}  // namespace dcf::morlan::bluetooth::testing
