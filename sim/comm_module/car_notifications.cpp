#include "sim/comm_module/car_notifications.hpp"

#include <stdexcept>

#include "src/evse/whitebeet/message_ids.hpp"

namespace dcf::sim::car {
namespace {

// Writes the fields of one payload in order.
class Writer {
 public:
  Writer& u8(std::uint8_t value) {
    _out.push_back(value);
    return *this;
  }
  Writer& u16(std::uint16_t value) {
    return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
  }
  Writer& u32(std::uint32_t value) {
    return u16(static_cast<std::uint16_t>(value >> 16)).u16(static_cast<std::uint16_t>(value));
  }
  Writer& flag(bool value) { return u8(value ? 0x01 : 0x00); }
  Writer& value(PhysicalValue value) {
    append(_out, value);
    return *this;
  }
  Writer& bytes(const Bytes& value) {
    _out.insert(_out.end(), value.begin(), value.end());
    return *this;
  }
  Writer& counted(const Bytes& value) {
    if (value.size() > 0xFF) {
      throw std::invalid_argument("a one-byte count holds at most 255 bytes");
    }
    return u8(static_cast<std::uint8_t>(value.size())).bytes(value);
  }
  // The presence byte, then the field when there is one.
  template <typename T, typename Write>
  Writer& optional(const std::optional<T>& field, Write write) {
    flag(field.has_value());
    if (field) {
      (this->*write)(*field);
    }
    return *this;
  }
  Writer& optional_value(const std::optional<PhysicalValue>& field) {
    return optional(field, &Writer::value);
  }
  Writer& optional_u8(const std::optional<std::uint8_t>& field) {
    return optional(field, &Writer::u8);
  }
  Bytes done() { return std::move(_out); }

 private:
  Bytes _out;
};

}  // namespace

Bytes encode(const SessionStarted& record) {
  return Writer().u8(record.protocol).bytes(record.session_id).counted(record.evcc_id).done();
}

Bytes encode(const PaymentSelected& record) {
  Writer out;
  out.u8(record.method);
  if (record.method == 1) {
    const std::string emaid = record.emaid.value_or("");
    out.counted(record.contract_certificate.value_or(Bytes{}))
        .counted(record.mo_sub_ca1.value_or(Bytes{}))
        .counted(record.mo_sub_ca2.value_or(Bytes{}))
        .counted(Bytes(emaid.begin(), emaid.end()));
  }
  return out.done();
}

Bytes encode(const AuthorizationRequested& record) {
  return Writer().u32(record.timeout).done();
}

Bytes encode(const EnergyTransferModeSelected& record) {
  return Writer()
      .optional(record.departure_time, &Writer::u32)
      .optional_value(record.energy_request)
      .value(record.max_voltage)
      .optional_value(record.min_current)
      .value(record.max_current)
      .optional_value(record.max_power)
      .u8(record.mode)
      .value(record.energy_capacity)
      .optional_u8(record.full_soc)
      .optional_u8(record.bulk_soc)
      .flag(record.ready)
      .u8(record.error_code)
      .u8(record.soc)
      .done();
}

Bytes encode(const SchedulesRequested& record) {
  return Writer().u32(record.timeout).u16(record.max_entries).done();
}

Bytes encode(const DcChargeParameters& record) {
  return Writer()
      .value(record.max_voltage)
      .value(record.max_current)
      .optional_value(record.max_power)
      .flag(record.ready)
      .u8(record.error_code)
      .u8(record.soc)
      .value(record.target_voltage)
      .value(record.target_current)
      .optional_u8(record.full_soc)
      .optional_u8(record.bulk_soc)
      .u8(record.charging_complete)
      .optional(record.bulk_charging_complete, &Writer::flag)
      .optional_value(record.remaining_time_to_full_soc)
      .optional_value(record.remaining_time_to_bulk_soc)
      .done();
}

Bytes encode(const AcChargeParameters& record) {
  return Writer()
      .value(record.max_voltage)
      .value(record.min_current)
      .value(record.max_current)
      .value(record.energy_amount)
      .done();
}

Bytes encode(const CableCheckRequested& record) {
  return Writer().u32(record.timeout).done();
}

Bytes encode(const StartChargingRequested& record) {
  if (record.profile.size() > 0xFF) {
    throw std::invalid_argument("at most 255 charging-profile entries");
  }
  Writer out;
  out.u32(record.timeout)
      .u16(record.schedule_tuple_id)
      .u8(static_cast<std::uint8_t>(record.profile.size()));
  for (const ProfileEntry& entry : record.profile) {
    out.u32(entry.start).value(entry.power);
  }
  return out.done();
}

Bytes encode(const StopChargingRequested& record) {
  return Writer().u32(record.timeout).flag(record.renegotiation).done();
}

Bytes encode(const SessionStopped& record) {
  return Writer().u8(record.closure_type).done();
}

Bytes encode(const SessionError& record) {
  return Writer().u8(record.error_code).done();
}

Bytes encode(const RequestEvseId& record) {
  return Writer().u32(record.timeout).u8(record.format).done();
}

Bytes encode(const CertificateRequested& record) {
  if (record.exi_request.size() > 0xFFFF) {
    throw std::invalid_argument("a two-byte count holds at most 65535 bytes");
  }
  return Writer()
      .u8(record.timeout)
      .u16(static_cast<std::uint16_t>(record.exi_request.size()))
      .bytes(record.exi_request)
      .done();
}

Bytes encode(const MeteringReceiptStatus& record) {
  return Writer().flag(record.status).done();
}

void send(CommModuleModel& module, std::uint8_t sub_id, Bytes payload) {
  module.inject_frame(evse::whitebeet::MessageIds::v2g_mod_id, sub_id, NOTIFICATION_REQ_ID,
                      std::move(payload));
}

}  // namespace dcf::sim::car
