#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_store_fixture.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/meter_values_manager.hpp"
#include "tests/fixtures/log_capture.hpp"

namespace dcf::ocpp16::testing {

// The sampled values of a record, one row each: "value|measurand|location|phase|unit|context|
// format", "-" for a field not set.
inline std::vector<std::string> rows(const ocpp::v16::MeterValue& meter_value) {
  const auto text = [](const auto& field) {
    return field ? std::string(field->text()) : std::string("-");
  };
  std::vector<std::string> out;
  for (const auto& nested : meter_value.sampled_value) {
    // A value read back from the queue holds the object as received.
    const ocpp::v16::SampledValue v =
        nested.record() != nullptr ? *nested.record()
                                   : ocpp::v16::SampledValue::from_field_dict(*nested.received());
    out.push_back(v.value + "|" + text(v.measurand) + "|" + text(v.location) + "|" + text(v.phase) +
                  "|" + text(v.unit) + "|" + std::string(v.context.text()) + "|" + text(v.format));
  }
  return out;
}

// A charge point with two connectors on the Redis pair's persistent server, whose Core profile
// made the meter values manager under test; the manager's lines are captured from the start.
class MeterValuesTest : public ConfigStoreTest {
 protected:
  void TearDown() override { cp.reset(); }

  // Builds the charge point on the keys stored so far (missing ones get their defaults), with
  // the recording measurer unless given another.
  MeterValuesManager& build(MeasurerAdapter* ma = nullptr) {
    cp = std::make_unique<ChargePoint>(
        loop.get_executor(), dcf::testing::RedisPair::get().persistent_socket(), ca,
        ma != nullptr ? *ma : _ma, ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
    return *cp->core->meter_values_manager;
  }
  // Keys under which every worker ends at once: no sampled or clock-aligned values, nothing to
  // store.
  void quiet_keys() {
    put("MeterValueSampleInterval", "0");
    put("ClockAlignedDataInterval", "0");
    put("StopTxnSampledData", "none");
  }

  // The captured messages that begin with `prefix`, in order.
  std::vector<std::string> lines_with(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& message : log.messages()) {
      if (message.rfind(prefix, 0) == 0) {
        found.push_back(message);
      }
    }
    return found;
  }
  // The captured error lines, in order.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> errors;
    for (const auto& line : log.lines()) {
      if (line.level == log::ERROR) {
        errors.push_back(line.message);
      }
    }
    return errors;
  }
  // Waits until `done` holds; false when the patience ran out.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  dcf::testing::LogCapture log{"MeterValuesManager"};
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  std::unique_ptr<ChargePoint> cp;
};

}  // namespace dcf::ocpp16::testing
