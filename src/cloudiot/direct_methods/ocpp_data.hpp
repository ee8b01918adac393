#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "getocppdata": the station's OCPP configuration keys as GetConfiguration without a key list
// reads them (write-only keys never appear), as one JSON object {key: stored text} written as
// JSON text; "{}" for an empty store.
class GetOCPPDataMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  GetOCPPDataMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "updateocppdata": acknowledged with "OK."; changes nothing.
class UpdateOCPPDataMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  UpdateOCPPDataMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "get_dynamic_ctrl_status": acknowledged with "OK."; reads nothing.
class GetDynamicControlStatusMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  GetDynamicControlStatusMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "stadistics": "Not implemented", 500, answered by the handler itself.
class GetStadisticsMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  GetStadisticsMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
