#include "src/cloudiot/direct_methods/enable_autossh.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "system/system.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;

namespace {

const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

}  // namespace

EnableAutosshMethodHandler::EnableAutosshMethodHandler()
    : DirectMethod("EnableAutosshMethodHandler") {}

int64_t EnableAutosshMethodHandler::minutes_of(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  // Before the signed case, which takes unsigned values too: read as signed, 2^64 - 1 would be
  // -1, a time that the bound lets through.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      throw dcf::ValueError("int too large to convert: " + toolbox::py_str(value));
    }
    return int64_t(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double cut = std::trunc(value.get<double>());
    // 2^63 is the first double past the range.
    if (!std::isfinite(cut) || cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) {
      throw dcf::ValueError("cannot convert float " + toolbox::py_str(value) +
                            " to a whole number of minutes");
    }
    return int64_t(cut);
  }
  if (value.is_string()) {
    return toolbox::parse_int(value.get_ref<const std::string&>());
  }
  throw dcf::ValueError(
      std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
      type_name(value) + "'");
}

Json EnableAutosshMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json toggleable = _ch.get_config("NETWORK", "ssh_toggleable");
  if (toggleable == 0 || toggleable == false) {
    return answer_record("Reverse tunnel is not toggleable", 400);
  }
  const auto given = payload.find("minutes");
  int64_t minutes = 0;
  try {
    minutes = minutes_of(given == payload.end() ? Json("") : *given);
    if (minutes > MAX_MINUTES) {
      throw dcf::ValueError("the tunnel opens for at most " + std::to_string(MAX_MINUTES) +
                            " minutes, not " + std::to_string(minutes));
    }
  } catch (const dcf::ValueError& e) {
    _log.error(std::string("Invalid argument. ") + e.what());
    return answer_record("Invalid argument", 400);
  }
  system::System::instance().set_reverse_tunnel_timeout(minutes);
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
