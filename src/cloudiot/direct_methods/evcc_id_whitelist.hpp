#pragma once

#include "cloudiot/direct_method.hpp"

// The EVCC-ID whitelist of the connector that receives the command (AUTH evcc_id_whitelist): a
// list of {"evcc_id", "desc"} in the order of addition. A change reads, changes and writes the
// list under the setting's inter-process lock, so that two writers cannot lose an entry.
namespace dcf::morlan::cloudiot {

// "evvccid_whitelist_get": the list as stored.
class EvccIdWhitelistGet : public dcf::cloudiot::DirectMethod {
 public:
  EvccIdWhitelistGet();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "evvccid_whitelist_set": appends {"evcc_id", "desc"}; answers 200 without payload. A refused
// payload is answered 400 here, with the messages' text form.
class EvccIdWhitelistSet : public dcf::cloudiot::DirectMethod {
 public:
  EvccIdWhitelistSet();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "evvccid_whitelist_remove": removes the entry of "evcc_id"; answers "OK".
class EvccIdWhitelistRemove : public dcf::cloudiot::DirectMethod {
 public:
  EvccIdWhitelistRemove();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
