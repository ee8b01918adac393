// The session that a dead predecessor left open, closed once the output it left has stopped.
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "src/evse/charge_close.hpp"
#include "src/evse/evse.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse {

// Decides whether the predecessor's session can close now. If its output still flows and its last
// power is known, the details stay in _held_close for a later _close_held_session(); otherwise the
// session closes at once.
void Evse::_close_taken_over_session(std::string predecessor) {
  _held_close = HeldClose{std::move(predecessor)};
  const std::optional<End>& dead = replaced();
  const std::optional<morlan::stm32::PowerStage::LeftOutput> left = _spi_stm32.left_output();
  // Left during its charge: the output flowed on at the last sample's power, which the
  // predecessor counted up to its end.
  if (dead && left && left->pid == dead->pid && !_charge->charge_end()) {
    _held_close->pid = left->pid;
    _held_close->left_at = left->left_at;
    try {
      _held_close->power = _charge->meter().power();
    } catch (...) {
      _logger.error("The output that " + _held_close->predecessor +
                    " left is not counted: its last sample cannot be read. " +
                    current_error_text());
    }
    // With ended_at already set the end of the output is known, so there is nothing to wait for.
    if (_held_close->power && !left->ended_at) {
      _logger.warning("Session " + _charge->session_id().value_or("") + " left open by " +
                      _held_close->predecessor +
                      " closes once the power stage has taken its zero: its output flows at " +
                      toolbox::format_float(*_held_close->power) + " W until then");
      return;
    }
  }
  _close_held_session();
}

void Evse::_close_held_session() {
  if (!_held_close) {
    return;
  }
  // Moved out and cleared before the work starts, so a second call finds nothing to close, even if
  // this one throws.
  const HeldClose held = std::move(*_held_close);
  _held_close.reset();
  if (held.power) {
    // The left output is read again because its end may have been recorded since the close was
    // held. An output left at 100.0 and ended at 103.5 is counted up to 103.5, even if the clock
    // now reads 110.0; the current time serves only when no matching end is found.
    double until = platform::clock().monotonic();
    const std::optional<morlan::stm32::PowerStage::LeftOutput> left = _spi_stm32.left_output();
    if (left && left->pid == held.pid && left->ended_at) {
      until = *left->ended_at;
    } else {
      _logger.warning("The power stage has not taken the zero that " + held.predecessor +
                      " owes: its output is counted until now");
    }
    _charge->count_left_output(*held.power, held.left_at, until);
  }
  _logger.warning("Closing session " + _charge->session_id().value_or("") + " left open by " +
                  held.predecessor + " after " + toolbox::format_float(_charge->get_energy()) +
                  " Wh");
  close_charge(*_charge, _conn_id, _logger, nullptr, &_deliveries);
}

}  // namespace dcf::evse
