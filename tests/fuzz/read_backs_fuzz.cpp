// The two read-back decoders of the module's V2G service (configuration and DC parameters) on
// arbitrary answer payloads: each gives its record or one of the expected errors (the driver's
// Warning for a short answer, the UTF-8 error of an id, the reader's overflow error for a whole
// value beyond 64 bits), never reads outside the payload, and its record keeps the layout's
// rules.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/v2g_records.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

using dcf::evse::whitebeet::ByteView;
using dcf::evse::whitebeet::PhysicalValue;
using dcf::fuzz::require;
namespace wb = dcf::evse::whitebeet;

namespace {

template <typename Decode>
void decode(Decode decode_one) {
  try {
    decode_one();
  } catch (const dcf::evse::comm_module::Warning&) {
  } catch (const dcf::ValueError&) {
  } catch (const dcf::OverflowError&) {
  }
}

bool finite(const PhysicalValue& value) {
  const double* real = std::get_if<double>(&value);
  return real == nullptr || std::isfinite(*real);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView payload(data, size);
  decode([&] {
    const wb::EvseConfigurationReadBack c = wb::read_configuration(payload, size);
    require(c.code.size() == 1, "status byte");
    bool certificates = false;
    for (const std::uint8_t method : c.evse_payment_method) {
      certificates = certificates || method == 1;
    }
    require(c.evse_certification_installation_support.has_value() == certificates &&
                c.evse_certification_update_support.has_value() == certificates,
            "certificate flags without payment method 1");
    const std::size_t read = 1 + 5 + c.evse_id_din.size() + c.evse_id_iso.size() +
                             c.evse_protocols.size() + c.evse_payment_method.size() +
                             c.evse_energy_transfer_mode.size() + (certificates ? 2 : 0);
    require(read <= size, "read past the payload");
  });
  decode([&] {
    const wb::DcParametersReadBack d = wb::read_dc_parameters(payload, size);
    require(d.code <= 0xFF && d.isolation_level <= 0xFF && d.status <= 0xFF, "byte out of range");
    for (const PhysicalValue* value : {&d.min_voltage, &d.min_current, &d.max_voltage,
                                       &d.max_current, &d.max_power, &d.peak_current_ripple}) {
      require(finite(*value), "value not finite");
    }
    const std::size_t read = 20 + (d.current_regulation_tolerance ? 3 : 0) +
                             (d.present_voltage ? 3 : 0) + (d.present_current ? 3 : 0);
    require(read <= size, "read past the payload");
  });
  // Fewer bytes counted than held: the reader stops at the count.
  if (size > 0) {
    decode([&] { wb::read_configuration(payload, size - 1); });
    decode([&] { wb::read_dc_parameters(payload, size - 1); });
  }
  return 0;
}
