#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/mobile/at_command.hpp"

// The data-path commands: the modem's own ping, its DNS servers, its dial mode, the IP mode of
// its USB network interface and its PDP contexts.
namespace dcf::network::mobile::a7672e {

struct PingParams {
  std::string dest_addr;
  int64_t num_pings = 0;
  int64_t interval_time = 0;  // milliseconds
  int64_t waiting_time = 0;   // milliseconds
  Json kwargs() const;
};

// "AT+CPING=": read until the summary line "+CPING: 3,..." (or an error line); the six numbers
// of the summary, in the order the modem prints them. The address must be a host name or dotted
// address (ATCommandException before anything is written otherwise).
class CPingCommand : public ATCommandBase<PingParams, Json> {
 public:
  static constexpr std::string_view COMMAND = "AT+CPING";
  CPingCommand();
  std::string _execute(const PingParams& params, const SendOptions& options) override;
  Json _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};
// A complete summary line, or a final error line.
bool is_ping_end_line(std::string_view line);

// "AT+CDNSCFG?": {"Primary_DNS": ..., "Secondary_DNS": ...} as far as the answer names them.
class DNSConfRead : public ATCommandBase<NoParams, Json> {
 public:
  static constexpr std::string_view COMMAND = "AT+CDNSCFG?";
  DNSConfRead() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  Json _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

struct ModeParams {
  int64_t mode = 0;
  Json kwargs() const { return {{"mode", mode}}; }
};

// "AT+DIALMODE=<mode>".
class DialModeCommand : public ATCommandBase<ModeParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+DIALMODE=";
  DialModeCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const ModeParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

struct UsbNetIpParams {
  int64_t mode = 0;
  std::optional<int64_t> net_addr;
  std::optional<int64_t> dhcp_start;
  std::optional<int64_t> dhcp_end;
  Json kwargs() const;
};

// "AT+USBNETIP=<mode>[,<net_addr>[,<dhcp_start>[,<dhcp_end>]]]", every value checked before the
// port is touched (dcf::ValueError "Invalid mode: 2", ...).
class USBNETIPCommand : public ATCommandBase<UsbNetIpParams, void> {
 public:
  static constexpr std::string_view COMMAND = "AT+USBNETIP";
  USBNETIPCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const UsbNetIpParams& params, const SendOptions& options) override;
  void _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

// The PDP contexts by id, in the order their ids first appear in the answer; each record holds
// "cid" (integer), "pdp_type", "apn", "pdp_address", "d_comp", "h_comp" (texts) and
// "extra_fields" (a text, or the list of the seventh and later fields), as far as the line went.
struct PdpContextMap {
  std::vector<std::pair<int64_t, Json>> contexts;

  bool empty() const { return contexts.empty(); }
  // The record of `cid`, or null.
  const Json* find(int64_t cid) const;
  // The record of `cid`, made (empty, at the end) when there is none.
  Json& operator[](int64_t cid);
  bool operator==(const PdpContextMap&) const = default;
};
// {1: {'cid': 1, ...}}
std::string printed_result(const PdpContextMap& map);

// "AT+CGDCONT?".
class CGDCONTReadCommand : public ATCommandBase<NoParams, PdpContextMap> {
 public:
  static constexpr std::string_view COMMAND = "AT+CGDCONT?";
  CGDCONTReadCommand() : ATCommandBase(COMMAND) {}
  std::string _execute(const NoParams& params, const SendOptions& options) override;
  PdpContextMap _process(const Lines& lines) override;
  void _validate(const Lines& serial_data) override;
};

}  // namespace dcf::network::mobile::a7672e
