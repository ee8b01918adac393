// RfidHandler: reader health check, antenna gain step and gain calibration.
#include <string>

#include "config/handler.hpp"
#include "platform/clock.hpp"
#include "rfid/handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::rfid {

namespace {
constexpr const char* kNotDetected = "RFID reader not detected";
constexpr int kHighestGain = 7;
constexpr int kLowestTriedGain = 3;
constexpr double kPauseAfterDetection = 0.2;
}  // namespace

void RfidHandler::_reader_detection_check() {
  const double now = platform::clock().monotonic();
  if (!(now > _next_reader_detection)) {
    return;
  }
  _next_reader_detection = now + _reader_detection_interval;
  if (!_reader->check_mfrc522()) {
    if (_rfid_working != false) {
      _error_handler.add_error(error_reporting::ErrorCode::RFID, kNotDetected);
      set_rfid_working(false);
    }
    throw RfidNotDetected(kNotDetected);
  }
  if (_rfid_working != true) {
    _error_handler.resolve_error(error_reporting::ErrorCode::RFID);
    set_rfid_working(true);
  }
}

void RfidHandler::_configure_antenna_gain(const toolbox::Event* stop) {
  const std::optional<int> configured = antenna_gain();
  if (!configured) {
    _auto_calibrate(stop);
    return;
  }
  if (_reader->antenna_gain() != *configured) {
    _logger.info("Setting antenna gain to " + std::to_string(*configured));
    _reader->set_antenna_gain(*configured);
  }
}

void RfidHandler::auto_calibrate_antenna_gain() {
  std::lock_guard guard(_calibration_mutex);
  if (!_is_auto_calibrating.load()) {
    _calibration_requested = true;
  }
}

bool RfidHandler::calibration_requested() const {
  std::lock_guard guard(_calibration_mutex);
  return _calibration_requested;
}

void RfidHandler::_run_requested_calibration(const toolbox::Event* stop) {
  if (calibration_requested()) {
    _auto_calibrate(stop);
  }
}

double RfidHandler::calibration_timeout() {
  const Json value = mirrors().antenna_calibration_timeout.value();
  const double seconds = value.is_number() ? value.get<double>() : 0.0;
  if (seconds < 1.0) {
    _logger.warning("Antenna calibration timeout " + toolbox::py_repr(value) +
                    " is below 1 s; waiting " +
                    toolbox::format_float(_default_calibration_timeout) + " s per gain");
    return _default_calibration_timeout;
  }
  return seconds;
}

void RfidHandler::_auto_calibrate(const toolbox::Event* stop) {
  {
    std::lock_guard guard(_calibration_mutex);
    _is_auto_calibrating = true;
    _calibration_requested = false;
  }
  _logger.critical("Starting rfid reader antenna gain autocalibration ...");
  const double timeout = calibration_timeout();
  int gain = kHighestGain;
  _reader->set_antenna_gain(gain);
  try {
    while (gain >= kLowestTriedGain) {
      _logger.info("Calibrating with antenna gain " + std::to_string(gain));
      try {
        _reader->wait_for_tag(timeout, stop);
      } catch (const dcf::TimeoutError&) {
        _logger.debug("Antenna gain " + std::to_string(gain) + " timed out");
        break;
      }
      if (_reader->request().first) {  // a detection that no card answered
        --gain;
        _reader->set_antenna_gain(gain);
      }
      platform::clock().sleep(kPauseAfterDetection);
    }
  } catch (const WaitStopped&) {
    _logger.info("Antenna gain calibration stopped");
    _is_auto_calibrating = false;
    return;
  }
  if (gain < kHighestGain) {
    ++gain;
    _reader->set_antenna_gain(gain);
  }
  _logger.critical("Rfid reader calibrated with antenna gain: " + std::to_string(gain));
  config::ConfigHandler::instance().set_config("RFID", "antenna_gain", gain);
  _is_auto_calibrating = false;
}

}  // namespace dcf::rfid
