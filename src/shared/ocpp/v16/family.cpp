#include "ocpp/v16/family.hpp"

#include "toolbox/errors.hpp"

namespace dcf::ocpp::v16::detail {

void throw_no_such_payload(std::string_view name) {
  throw KeyError(std::string(name));
}

}  // namespace dcf::ocpp::v16::detail
