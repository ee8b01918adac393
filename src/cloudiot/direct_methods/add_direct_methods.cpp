#include "src/cloudiot/direct_methods/add_direct_methods.hpp"

#include "cloudiot/direct_methods/disable_wifi.hpp"
#include "cloudiot/direct_methods/get_tags.hpp"
#include "cloudiot/direct_methods/restart_autossh_service.hpp"
#include "cloudiot/handler.hpp"
#include "src/cloudiot/direct_methods/change_property.hpp"
#include "src/cloudiot/direct_methods/charge_control.hpp"
#include "src/cloudiot/direct_methods/charge_status.hpp"
#include "src/cloudiot/direct_methods/enable_autossh.hpp"
#include "src/cloudiot/direct_methods/evcc_id_whitelist.hpp"
#include "src/cloudiot/direct_methods/network_methods.hpp"
#include "src/cloudiot/direct_methods/ocpp_data.hpp"
#include "src/cloudiot/direct_methods/payment_charge.hpp"
#include "src/cloudiot/direct_methods/power_meter.hpp"
#include "src/cloudiot/direct_methods/rfid_cards.hpp"
#include "src/cloudiot/direct_methods/set_log_level.hpp"
#include "src/cloudiot/direct_methods/update_reboot.hpp"

namespace dcf::morlan::cloudiot {

namespace {

template <class Handler>
DirectMethodRow row(const char* name) {
  return {name, std::make_shared<Handler>()};
}

}  // namespace

std::vector<DirectMethodRow> make_direct_methods() {
  std::vector<DirectMethodRow> rows;
  rows.push_back(row<UpdateVersionHandler>("updateversion"));
  rows.push_back(row<AddFullRFIDMethodHandler>("addfullrfid"));
  rows.push_back(row<GetRFIDMethodHandler>("getrfid"));
  rows.push_back(row<UpdateRFIDMethodHandler>("updaterfid"));
  rows.push_back(row<SetRFIDMethodHandler>("setrfid"));
  rows.push_back(row<UnsetRFIDMethodHandler>("unsetrfid"));
  rows.push_back(row<ChangePropertyMethodHandler>("changeproperty"));
  rows.push_back(row<ResumeChargeMethodHandler>("startcharge"));
  rows.push_back(row<EndChargeMethodHandler>("endcharge"));
  rows.push_back(row<PauseChargeMethodHandler>("pausecharge"));
  rows.push_back(row<ChangeWifiMethodHandler>("changewifi"));
  rows.push_back(row<RebootMethodHandler>("reboot"));
  rows.push_back(row<LockChargeMethodHandler>("lockcharge"));
  rows.push_back(row<UnlockChargeMethodHandler>("unlockcharge"));
  rows.push_back(row<CurrentChargeMethodHandler>("currentcharge"));
  rows.push_back(row<CurrentOCPPStateMethodHandler>("currentocppstate"));
  rows.push_back(row<StartPaymentChargeMethodHandler>("start_payment_charge"));
  rows.push_back(row<EndPaymentChargeMethodHandler>("end_payment_charge"));
  rows.push_back(row<GetWifiListMethodHandler>("getwifilist"));
  rows.push_back(row<GetMeasuresPowerMeterMethodHandler>("getmeasurespowermeter"));
  rows.push_back(row<UpdateOCPPDataMethodHandler>("updateocppdata"));
  rows.push_back(row<GetOCPPDataMethodHandler>("getocppdata"));
  rows.push_back(row<GetDynamicControlStatusMethodHandler>("get_dynamic_ctrl_status"));
  rows.push_back(row<GetStadisticsMethodHandler>("stadistics"));
  rows.push_back(row<SetLogLevelMethodHandler>("set_log_level"));
  rows.push_back(row<EnableAutosshMethodHandler>("enable_autossh"));
  rows.push_back(row<EvccIdWhitelistGet>("evvccid_whitelist_get"));
  rows.push_back(row<EvccIdWhitelistSet>("evvccid_whitelist_set"));
  rows.push_back(row<EvccIdWhitelistRemove>("evvccid_whitelist_remove"));
  rows.push_back(row<dcf::cloudiot::GetTags>("get_tags"));
  rows.push_back(row<dcf::cloudiot::DisableWifi>("disable_wifi"));
  rows.push_back(row<dcf::cloudiot::RestartAutosshServiceMethodHandler>("restart_autossh_service"));
  return rows;
}

void add_direct_methods() {
  for (DirectMethodRow& entry : make_direct_methods()) {
    dcf::cloudiot::CloudIoTHandler::add_direct_method(entry.first, std::move(entry.second));
  }
}

}  // namespace dcf::morlan::cloudiot
