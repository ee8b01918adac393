#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/evse/whitebeet/enums.hpp"
#include "src/evse/whitebeet/message_ids.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

// The 97 message ids, by name and value.
#define DCF_MESSAGE_IDS(X)                                                     \
  X(sys_mod_id, 0x10)                                                          \
  X(sys_sub_get_firmware_version, 0x41)                                        \
  X(fw_mod_id, 0x11)                                                           \
  X(fw_sub_get_status, 0x40)                                                   \
  X(fw_sub_set_mode, 0x41)                                                     \
  X(fw_id_ready, 0x80)                                                         \
  X(fw_id_timeout, 0x81)                                                       \
  X(fw_id_error, 0x82)                                                         \
  X(fw_id_req_miss_pkt, 0x83)                                                  \
  X(fw_send_data_frame, 0x04)                                                  \
  X(netconf_sub_id, 0x05)                                                      \
  X(netconf_sub_set_ipv6_config, 0x42)                                         \
  X(netconf_sub_get_ipv6_config, 0x43)                                         \
  X(netconf_sub_get_link_status, 0x4A)                                         \
  X(netconf_sub_send_ping, 0x4B)                                               \
  X(netconf_sub_set_ipv6_router, 0x4C)                                         \
  X(netconf_sub_get_ipv6_router, 0x4D)                                         \
  X(netconf_sub_get_interface_info, 0x50)                                      \
  X(netconf_sub_set_interface_state, 0x51)                                     \
  X(netconf_sub_get_interface_state, 0x52)                                     \
  X(netconf_sub_set_port_mirror_state, 0x55)                                   \
  X(netconf_sub_get_port_mirror_state, 0x56)                                   \
  X(netconf_sub_set_port_mirror_config, 0x57)                                  \
  X(netconf_sub_get_port_mirror_config, 0x58)                                  \
  X(netconf_iface_down, 0x80)                                                  \
  X(netconf_iface_up, 0x81)                                                    \
  X(netconf_echo_received, 0x82)                                               \
  X(netconf_ping_failed, 0x83)                                                 \
  X(slac_mod_id, 0x28)                                                         \
  X(slac_sub_start, 0x42)                                                      \
  X(slac_sub_stop, 0x43)                                                       \
  X(slac_sub_match, 0x44)                                                      \
  X(slac_sub_start_match, 0x44)                                                \
  X(slac_sub_get_state, 0x45)                                                  \
  X(slac_sub_set_validation_configuration, 0x4B)                               \
  X(slac_sub_join, 0x4D)                                                       \
  X(slac_sub_success, 0x80)                                                    \
  X(slac_sub_failed, 0x81)                                                     \
  X(slac_sub_join_status, 0x84)                                                \
  X(cp_mod_id, 0x29)                                                           \
  X(cp_sub_set_mode, 0x40)                                                     \
  X(cp_sub_get_mode, 0x41)                                                     \
  X(cp_sub_start, 0x42)                                                        \
  X(cp_sub_stop, 0x43)                                                         \
  X(cp_sub_set_dc, 0x44)                                                       \
  X(cp_sub_get_dc, 0x45)                                                       \
  X(cp_sub_set_res, 0x46)                                                      \
  X(cp_sub_get_res, 0x47)                                                      \
  X(cp_sub_get_state, 0x48)                                                    \
  X(cp_sub_get_ad_value, 0x4B)                                                 \
  X(cp_sub_nc_state, 0x81)                                                     \
  X(v2g_mod_id, 0x27)                                                          \
  X(v2g_sub_set_mode, 0x40)                                                    \
  X(v2g_sub_get_mode, 0x41)                                                    \
  X(v2g_sub_start, 0x42)                                                       \
  X(v2g_sub_stop, 0x43)                                                        \
  X(v2g_sub_ev_set_configuration, 0xA0)                                        \
  X(v2g_sub_ev_get_configuration, 0xA1)                                        \
  X(v2g_sub_ev_set_dc_charging_parameters, 0xA2)                               \
  X(v2g_sub_ev_update_dc_charging_parameters, 0xA3)                            \
  X(v2g_sub_ev_get_dc_charging_parameters, 0xA4)                               \
  X(v2g_sub_ev_set_ac_charging_parameters, 0xA5)                               \
  X(v2g_sub_ev_update_ac_charging_parameters, 0xA6)                            \
  X(v2g_sub_ev_get_ac_charging_parameters, 0xA7)                               \
  X(v2g_sub_ev_set_charging_profile, 0xA8)                                     \
  X(v2g_sub_ev_start_session, 0xA9)                                            \
  X(v2g_sub_ev_start_cable_check, 0xAA)                                        \
  X(v2g_sub_ev_start_pre_charging, 0xAB)                                       \
  X(v2g_sub_ev_start_charging, 0xAC)                                           \
  X(v2g_sub_ev_stop_charging, 0xAD)                                            \
  X(v2g_sub_ev_stop_session, 0xAE)                                             \
  X(v2g_sub_evse_set_configuration, 0x60)                                      \
  X(v2g_sub_evse_get_configuration, 0x61)                                      \
  X(v2g_sub_evse_set_dc_charging_parameters, 0x62)                             \
  X(v2g_sub_evse_update_dc_charging_parameters, 0x63)                          \
  X(v2g_sub_evse_get_dc_charging_parameters, 0x64)                             \
  X(v2g_sub_evse_set_ac_charging_parameters, 0x65)                             \
  X(v2g_sub_evse_update_ac_charging_parameters, 0x66)                          \
  X(v2g_sub_evse_get_ac_charging_parameters, 0x67)                             \
  X(v2g_sub_evse_set_sdp_config, 0x68)                                         \
  X(v2g_sub_evse_get_sdp_config, 0x69)                                         \
  X(v2g_sub_evse_start_listen, 0x6A)                                           \
  X(v2g_sub_evse_set_authorization_status, 0x6B)                               \
  X(v2g_sub_evse_set_schedules, 0x6C)                                          \
  X(v2g_sub_evse_set_cable_check_finished, 0x6D)                               \
  X(v2g_sub_evse_start_charging, 0x6E)                                         \
  X(v2g_sub_evse_stop_charging, 0x6F)                                          \
  X(v2g_sub_evse_stop_listen, 0x70)                                            \
  X(v2g_sub_evse_set_cable_certificate_installation_and_update_response, 0x73) \
  X(v2g_sub_evse_set_meter_receipt, 0x74)                                      \
  X(v2g_sub_evse_send_notification, 0x75)                                      \
  X(v2g_sub_evse_set_session_parameter_timeout, 0x76)                          \
  X(timer_mod_id, 0x12)                                                        \
  X(timer_sub_id_set_time, 0x40)                                               \
  X(plc_mod_id, 0x2A)                                                          \
  X(cfg_sub_change_pib, 0x41)                                                  \
  X(cfg_sub_read_pib, 0x42)

struct Driver : MessageIds {};

TEST(MessageSet, EveryIdByNameThroughTheClassAndAnInstance) {
  const Driver driver;
  std::vector<std::pair<std::string, int>> seen;
#define DCF_CHECK_ID(name, value)          \
  EXPECT_EQ(Driver::name, value) << #name; \
  EXPECT_EQ(driver.name, value) << #name;  \
  seen.emplace_back(#name, value);
  DCF_MESSAGE_IDS(DCF_CHECK_ID)
#undef DCF_CHECK_ID
  EXPECT_EQ(seen.size(), 97u);
  EXPECT_EQ(sizeof(MessageIds), 1u);  // constants only
}

TEST(MessageSet, Enumerations) {
  using utils::enum_from_value;
  using utils::enum_name;
  EXPECT_EQ(enum_from_value<WBStatusCode>(255), WBStatusCode::INTERNAL_ERROR);
  EXPECT_EQ(enum_name(enum_from_value<SLACState>(5)), "READY");
  EXPECT_EQ(utils::to_string(SLACState::STARTED_BUT_NOT_RUNNING),
            "SLACState.STARTED_BUT_NOT_RUNNING");
  EXPECT_EQ(utils::enum_value(EvseStatus::READY), 0);
  EXPECT_EQ(utils::enum_value(EvseStatus::NOT_READY), 1);
  try {
    enum_from_value<WBStatusCode>(6);
    ADD_FAILURE();
  } catch (const dcf::ValueError& e) {
    EXPECT_STREQ(e.what(), "6 is not a valid WBStatusCode");
  }
  EXPECT_THROW(enum_from_value<SLACState>(7), dcf::ValueError);
  EXPECT_THROW(enum_from_value<IsolationLevel>(5), dcf::ValueError);
  EXPECT_THROW(enum_from_value<EvseStatus>(7), dcf::ValueError);
  EXPECT_EQ(utils::enum_members<IsolationLevel>().size(), 5u);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
