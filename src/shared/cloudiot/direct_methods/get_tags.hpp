#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::cloudiot {

// "get_tags": the connector's factory data, each static property with a production tag under
// that tag, its value as the store prints it; a static property without a tag is left out with
// a warning. The payload is not read.
class GetTags : public DirectMethod {
 public:
  GetTags();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::cloudiot
