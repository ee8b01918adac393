#include "src/evse/charge_deliveries.hpp"

#include <algorithm>
#include <utility>

#include "error_reporting/handler.hpp"
#include "platform/clock.hpp"
#include "src/authorization/authorization.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse {

void ChargeDeliveries::deliver(Charge& charge, int conn_id,
                               std::optional<cloudiot::command::EndChargeArgs> message,
                               std::optional<Charge::SavedRecord> record) {
  if (!message && !record) {
    return;  // both refused: nothing to store
  }
  std::string session = record ? record->session_id : message->id_charge.value_or("");
  Kept kept{&charge, conn_id, std::move(session), std::move(message), false, std::move(record)};
  if (try_deliver(kept)) {
    return;
  }
  if (!_fault_filed && !_fault_to_file) {
    _fault_to_file = "The end of charge session " + kept.session + " is not stored yet";
  }
  _kept.push_back(std::move(kept));
  // A fresh failure: its first try again comes after the shortest pause.
  _pause = FIRST_PAUSE;
  _next_try = platform::clock().monotonic() + _pause;
}

void ChargeDeliveries::retry(bool now) {
  if (_kept.empty() && !_fault_to_file && !_fault_filed) {
    return;
  }
  const double at = platform::clock().monotonic();
  if (!now && at < _next_try) {
    return;
  }
  file_fault();
  std::erase_if(_kept, [this](Kept& kept) {
    if (!try_deliver(kept)) {
      return false;
    }
    _logger.info("Stored what was kept of charge session " + kept.session);
    return true;
  });
  if (_kept.empty()) {
    resolve_fault();
  }
  if (!_kept.empty() || _fault_to_file || _fault_filed) {
    _next_try = at + _pause;
    _pause = std::min(_pause * 2, LONGEST_PAUSE);
  } else {
    _pause = FIRST_PAUSE;
  }
}

void ChargeDeliveries::last_try() {
  _last = true;
  retry(true);
}

bool ChargeDeliveries::try_deliver(Kept& kept) {
  const auto failed = [&](const char* what) {
    const std::string text = std::string("Could not ") + what + " of charge session " +
                             kept.session + ". " + current_error_text();
    if (kept.failure_logged) {
      _logger.debug(text);
    } else {
      kept.failure_logged = true;
      _logger.error(text + ". Kept until the store takes it");
    }
  };
  if (kept.message) {
    try {
      if (!kept.card_added) {
        try {
          if (const auto tag =
                  authorization::Authorization::instance().get_rfid_tag(kept.conn_id)) {
            kept.message->rfid_code = tag->tag_id;
            kept.message->rfid_name = tag->tag_name;
          }
        } catch (...) {
          if (!_last) {
            throw;
          }
          _logger.warning("The end message of charge session " + kept.session +
                          " goes without its card: " + current_error_text());
        }
        kept.card_added = true;
      }
      cloudiot::command::EndChargeCommand(*kept.message).enqueue(kept.conn_id);
      kept.message.reset();
    } catch (...) {
      failed("queue the end message");
    }
  }
  if (kept.record) {
    try {
      kept.charge->save(*kept.record);
      kept.record.reset();
    } catch (...) {
      failed("save the record");
    }
  }
  return !kept.message && !kept.record;
}

void ChargeDeliveries::file_fault() {
  if (!_fault_to_file) {
    return;
  }
  try {
    error_reporting::ErrorHandler().add_error(error_reporting::ErrorCode::METER, *_fault_to_file);
    _fault_to_file.reset();
    _fault_filed = true;
  } catch (...) {
    _logger.debug("The fault of the kept charge is not filed yet. " + current_error_text());
  }
}

void ChargeDeliveries::resolve_fault() {
  if (!_fault_filed) {
    return;
  }
  try {
    error_reporting::ErrorHandler().resolve_error(error_reporting::ErrorCode::METER);
    _fault_filed = false;
  } catch (...) {
    _logger.debug("The fault of the kept charge is not resolved yet. " + current_error_text());
  }
}

}  // namespace dcf::evse
