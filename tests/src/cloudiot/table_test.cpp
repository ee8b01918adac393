// The direct-method table: names, handlers and their registration with the cloud link.
#include <set>

#include "cloudiot/handler.hpp"
#include "src/cloudiot/direct_methods/add_direct_methods.hpp"
#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

using dcf::cloudiot::CloudIoTHandler;

class DirectMethodTable : public CommandTest {};

TEST_F(DirectMethodTable, RowsInOrderEachWithAHandlerOfItsOwn) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"updateversion", "UpdateVersionHandler"},
      {"addfullrfid", "AddFullRFIDMethodHandler"},
      {"getrfid", "GetRFIDMethodHandler"},
      {"updaterfid", "UpdateRFIDMethodHandler"},
      {"setrfid", "SetRFIDMethodHandler"},
      {"unsetrfid", "UnsetRFIDMethodHandler"},
      {"changeproperty", "ChangePropertyMethodHandler"},
      {"startcharge", "ResumeChargeMethodHandler"},
      {"endcharge", "EndChargeMethodHandler"},
      {"pausecharge", "PauseChargeMethodHandler"},
      {"changewifi", "ChangeWifiMethodHandler"},
      {"reboot", "RebootMethodHandler"},
      {"lockcharge", "LockChargeMethodHandler"},
      {"unlockcharge", "UnlockChargeMethodHandler"},
      {"currentcharge", "CurrentChargeMethodHandler"},
      {"currentocppstate", "CurrentOCPPStateMethodHandler"},
      {"start_payment_charge", "StartPaymentChargeMethodHandler"},
      {"end_payment_charge", "EndPaymentChargeMethodHandler"},
      {"getwifilist", "GetWifiListMethodHandler"},
      {"getmeasurespowermeter", "GetMeasuresPowerMeterMethodHandler"},
      {"updateocppdata", "UpdateOCPPDataMethodHandler"},
      {"getocppdata", "GetOCPPDataMethodHandler"},
      {"get_dynamic_ctrl_status", "GetDynamicControlStatusMethodHandler"},
      {"stadistics", "GetStadisticsMethodHandler"},
      {"set_log_level", "SetLogLevelMethodHandler"},
      {"enable_autossh", "EnableAutosshMethodHandler"},
      {"evvccid_whitelist_get", "EvccIdWhitelistGet"},
      {"evvccid_whitelist_set", "EvccIdWhitelistSet"},
      {"evvccid_whitelist_remove", "EvccIdWhitelistRemove"},
      {"get_tags", "GetTags"},
      {"disable_wifi", "DisableWifi"},
      {"restart_autossh_service", "RestartAutosshServiceMethodHandler"},
  };
  const std::vector<DirectMethodRow> rows = make_direct_methods();
  std::vector<std::pair<std::string, std::string>> names;
  std::set<const dcf::cloudiot::DirectMethod*> handlers;
  for (const auto& [name, handler] : rows) {
    ASSERT_TRUE(handler);
    names.emplace_back(name, handler->class_name());
    handlers.insert(handler.get());
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(rows.size(), 32u);
  EXPECT_EQ(handlers.size(), rows.size());

  add_direct_methods();
  for (const auto& [name, class_name] : expected) {
    const auto it = CloudIoTHandler::methods().find(name);
    ASSERT_NE(it, CloudIoTHandler::methods().end()) << name;
    EXPECT_EQ(it->second->class_name(), class_name);
  }
  // Registering again puts new handlers in place of the old ones, one per name.
  const auto before = CloudIoTHandler::methods().at("pausecharge");
  const std::size_t size = CloudIoTHandler::methods().size();
  add_direct_methods();
  EXPECT_EQ(CloudIoTHandler::methods().size(), size);
  EXPECT_NE(CloudIoTHandler::methods().at("pausecharge"), before);
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
