#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp16/adapters/measurer_adapter.hpp"

namespace dcf::ocpp16 {

// Reads one measurand of one connector from the measurer adapter.
using MeasurandGetter = std::function<ReadingMap(std::int64_t connector_id)>;
// The getter of each of the 22 measurands, indexed by the measurand; an empty function where the
// adapter offers none (every export measurand, RPM and Temperature).
using MeasurandGetters = std::array<MeasurandGetter, 22>;

// The list of a measurand configuration key: each comma-separated item cast on its own (blanks
// are part of an item), unrecognised items left out, each measurand once in the order of its
// first occurrence. An empty or absent text gives [Energy.Active.Import.Register]; a text none of
// whose items is recognised gives an empty list. Lines go to `log` ("MeterValuesManager" unless
// given); never fails on a bad item.
std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands);
std::vector<Measurand> parse_measurands(std::optional<std::string_view> measurands,
                                        log::Logger& log);

// The printed form of a list of measurands: "[Measurand.voltage, Measurand.soc]".
std::string measurands_text(const std::vector<Measurand>& measurands);

// One item cast word by word: the shortest point-separated prefix that is a measurand's exact
// text ("Current.Import.L1" gives Current.Import; a leading point is skipped), or none.
std::optional<Measurand> safe_measurand_cast(std::string_view measurand_raw);

// The getter table bound to `ma`, which must outlive it.
MeasurandGetters populate_measurands(MeasurerAdapter& ma);

// The getter of `measurand` in `getters`, or nullptr where there is none.
const MeasurandGetter* find_getter(const MeasurandGetters& getters, Measurand measurand);

class ChargePoint;

// The charge point's meter values. Stand-in until the manager lands: the operation that the
// charge point's TriggerMessage table names, doing nothing yet.
class MeterValuesManager {
 public:
  explicit MeterValuesManager(ChargePoint& chargepoint) : _cp(chargepoint) {}

  boost::asio::awaitable<void> send_meter_values(std::int64_t /*connector_id*/) { co_return; }

 private:
  [[maybe_unused]] ChargePoint& _cp;
};

}  // namespace dcf::ocpp16
