#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/mobile/at_command.hpp"

// The packet-domain commands: attach and detach, the definition of PDP contexts, their
// activation and the read of both states.
namespace dcf::network::mobile::a7672e {

struct AttachParams {
  int64_t state = 0;  // 0 detached, 1 attached; any integer is sent
  Json kwargs() const { return {{"state", state}}; }
};

// "AT+CGATT=<state>".
class PDPAttachWriteCommand : public ATCommandBase<AttachParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+CGATT=";
  PDPAttachWriteCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const AttachParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT+CGATT?": whether the modem is attached; dcf::RuntimeError "Can not parse response."
// without a state line.
class PDPAttachReadCommand : public ATCommandBase<NoParams, bool> {
 public:
  static constexpr std::string_view COMMAND = "AT+CGATT?";
  PDPAttachReadCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  bool _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

struct ContextWriteParams {
  int64_t context_id = 0;
  std::optional<std::string> apn;  // none: the context's definition is removed
  Json kwargs() const;
};

// "AT+CGDCONT=<id>[,"IP","<apn>"]". An APN that the APN rule refuses fails the command with
// ATCommandException before anything is written.
class PDPContextWriteCommand : public ATCommandBase<ContextWriteParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+CGDCONT=";
  PDPContextWriteCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const ContextWriteParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

struct ActivationParams {
  int64_t pdp_context_id = 0;
  int64_t state = 0;  // 1 active, 0 inactive
  Json kwargs() const { return {{"pdp_context_id", pdp_context_id}, {"state", state}}; }
};

// "AT+CGACT=<state>,<id>": the state first.
class PDPContextActivationCommand : public ATCommandBase<ActivationParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+CGACT=";
  PDPContextActivationCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const ActivationParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// "AT+CGACT?": [{"cid": n, "active": bool}, ...] in answer order.
class PDPContextActivationReadCommand : public ATCommandBase<NoParams, Json> {
 public:
  static constexpr std::string_view COMMAND = "AT+CGACT?";
  PDPContextActivationReadCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  Json _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

}  // namespace dcf::network::mobile::a7672e
