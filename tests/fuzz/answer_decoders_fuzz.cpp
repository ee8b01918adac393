// The decoders of the control-pilot, SLAC and system answers on arbitrary frames: each gives its
// value or one of the expected errors (the driver's Warning, the out-of-range error of an answer
// without status byte, the UTF-8 error of a version), and never reads outside the payload.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/answer_decoders.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

using dcf::evse::framing::Bytes;
using dcf::evse::framing::Frame;
using dcf::fuzz::require;
namespace answers = dcf::evse::whitebeet::answers;

namespace {

template <typename Decode>
void decode(Decode decode_one) {
  try {
    decode_one();
  } catch (const dcf::evse::comm_module::Warning&) {
  } catch (const dcf::IndexError&) {
  } catch (const dcf::ValueError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) {
    return 0;
  }
  const Frame frame(Bytes(data, data + size));
  decode([&] { require(answers::status_byte(frame) == frame.payload()[0], "status byte"); });
  decode([&] {
    const int mode = answers::cp_mode(frame);
    require(mode == 0 || mode == 1 || mode == 255, "mode out of range");
  });
  decode([&] {
    const double duty = answers::cp_duty_cycle(frame);
    require(duty >= 0 && duty <= 100, "duty cycle out of range");
  });
  decode([&] { require(answers::cp_resistor_value(frame) <= 4, "resistor value out of range"); });
  decode([&] { answers::cp_set_resistor_status(frame); });
  decode([&] { require(answers::cp_state(frame) <= 6, "state out of range"); });
  decode([&] { answers::cp_state_change(frame); });
  decode([&] { require(std::isfinite(answers::cp_ad_volts(frame)), "AD value not finite"); });
  decode([&] { answers::slac_state(frame); });
  decode([&] { answers::slac_outcome(frame, 0x80); });
  decode([&] { require(answers::firmware_version(frame).size() <= 0xFFFF, "version too long"); });
  return 0;
}
