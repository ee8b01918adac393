#pragma once

#include "cloudiot/direct_method.hpp"

// The cloud's RFID card commands: the station's one card registry, whatever connector the
// command comes through. "tag" and "rfid" are required texts of bounded length; the RFID service
// checks the rest (a card id's form, a name that is not empty) and its refusals are answered 400
// with its own text.
namespace dcf::morlan::cloudiot {

// "addfullrfid": registers the card "rfid" under the name "tag", replacing an earlier record.
class AddFullRFIDMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  AddFullRFIDMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "getrfid": [[id, name], ...] in the registry's order.
class GetRFIDMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  GetRFIDMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "updaterfid": gives the registered card "rfid" the name "tag".
class UpdateRFIDMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  UpdateRFIDMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "setrfid": opens the registration window under the name "tag" and waits for its outcome (a
// card, or the window's end: "User never passed RFID card!").
class SetRFIDMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  SetRFIDMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "unsetrfid": removes the card whose id is in "tag".
class UnsetRFIDMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  UnsetRFIDMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
