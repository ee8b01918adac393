#pragma once

#include <string>
#include <string_view>

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// Writes one on/off user setting of the connector (section BASIC) and answers a fixed text; the
// payload is not read.
class ConnectorFlagMethod : public dcf::cloudiot::DirectMethod {
 protected:
  ConnectorFlagMethod(std::string class_name, std::string_view pty, int value,
                      std::string_view answer);
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;

 private:
  const std::string _pty;
  const int _value;
  const std::string _answer;
};

// "startcharge": clears the pause flag; starts nothing itself.
class ResumeChargeMethodHandler : public ConnectorFlagMethod {
 public:
  ResumeChargeMethodHandler();
};

// "pausecharge": sets the pause flag; the charging process acts on it.
class PauseChargeMethodHandler : public ConnectorFlagMethod {
 public:
  PauseChargeMethodHandler();
};

// "lockcharge"
class LockChargeMethodHandler : public ConnectorFlagMethod {
 public:
  LockChargeMethodHandler();
};

// "unlockcharge"
class UnlockChargeMethodHandler : public ConnectorFlagMethod {
 public:
  UnlockChargeMethodHandler();
};

// "endcharge": asks the connector's charging process to stop its charge and waits for its answer
// (at most the command client's time-out); no answer in time is an error (500).
class EndChargeMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  EndChargeMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
