#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "changeproperty": sets the property named by its bare name in "property" to "value" for the
// connector of the request, through the external property interface, which validates the value
// by the property's schema and ignores names it does not know.
class ChangePropertyMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  ChangePropertyMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
