#pragma once

#include <cstdint>

namespace dcf::evse::whitebeet {

// The message ids of the module's host protocol: module ids, request sub ids and notification
// sub ids (notifications come with request id 0xFF, sub ids from 0x80). A sub id means something
// only together with its module id. The driver derives from this, so every id is reachable
// through the driver class and its instances.
struct MessageIds {
  // System service.
  static constexpr std::uint8_t sys_mod_id = 0x10;
  static constexpr std::uint8_t sys_sub_get_firmware_version = 0x41;

  // Firmware update service.
  static constexpr std::uint8_t fw_mod_id = 0x11;
  static constexpr std::uint8_t fw_sub_get_status = 0x40;
  static constexpr std::uint8_t fw_sub_set_mode = 0x41;
  static constexpr std::uint8_t fw_id_ready = 0x80;
  static constexpr std::uint8_t fw_id_timeout = 0x81;
  static constexpr std::uint8_t fw_id_error = 0x82;
  static constexpr std::uint8_t fw_id_req_miss_pkt = 0x83;
  static constexpr std::uint8_t fw_send_data_frame = 0x04;

  // Network configuration service; its module id bears a sub-id name.
  static constexpr std::uint8_t netconf_sub_id = 0x05;
  static constexpr std::uint8_t netconf_sub_set_ipv6_config = 0x42;
  static constexpr std::uint8_t netconf_sub_get_ipv6_config = 0x43;
  static constexpr std::uint8_t netconf_sub_get_link_status = 0x4A;
  static constexpr std::uint8_t netconf_sub_send_ping = 0x4B;
  static constexpr std::uint8_t netconf_sub_set_ipv6_router = 0x4C;
  static constexpr std::uint8_t netconf_sub_get_ipv6_router = 0x4D;
  static constexpr std::uint8_t netconf_sub_get_interface_info = 0x50;
  static constexpr std::uint8_t netconf_sub_set_interface_state = 0x51;
  static constexpr std::uint8_t netconf_sub_get_interface_state = 0x52;
  static constexpr std::uint8_t netconf_sub_set_port_mirror_state = 0x55;
  static constexpr std::uint8_t netconf_sub_get_port_mirror_state = 0x56;
  static constexpr std::uint8_t netconf_sub_set_port_mirror_config = 0x57;
  static constexpr std::uint8_t netconf_sub_get_port_mirror_config = 0x58;
  static constexpr std::uint8_t netconf_iface_down = 0x80;
  static constexpr std::uint8_t netconf_iface_up = 0x81;
  static constexpr std::uint8_t netconf_echo_received = 0x82;
  static constexpr std::uint8_t netconf_ping_failed = 0x83;

  // SLAC service.
  static constexpr std::uint8_t slac_mod_id = 0x28;
  static constexpr std::uint8_t slac_sub_start = 0x42;
  static constexpr std::uint8_t slac_sub_stop = 0x43;
  static constexpr std::uint8_t slac_sub_match = 0x44;
  static constexpr std::uint8_t slac_sub_start_match = 0x44;
  static constexpr std::uint8_t slac_sub_get_state = 0x45;
  static constexpr std::uint8_t slac_sub_set_validation_configuration = 0x4B;
  static constexpr std::uint8_t slac_sub_join = 0x4D;
  static constexpr std::uint8_t slac_sub_success = 0x80;
  static constexpr std::uint8_t slac_sub_failed = 0x81;
  static constexpr std::uint8_t slac_sub_join_status = 0x84;

  // Control pilot service.
  static constexpr std::uint8_t cp_mod_id = 0x29;
  static constexpr std::uint8_t cp_sub_set_mode = 0x40;
  static constexpr std::uint8_t cp_sub_get_mode = 0x41;
  static constexpr std::uint8_t cp_sub_start = 0x42;
  static constexpr std::uint8_t cp_sub_stop = 0x43;
  static constexpr std::uint8_t cp_sub_set_dc = 0x44;
  static constexpr std::uint8_t cp_sub_get_dc = 0x45;
  static constexpr std::uint8_t cp_sub_set_res = 0x46;
  static constexpr std::uint8_t cp_sub_get_res = 0x47;
  static constexpr std::uint8_t cp_sub_get_state = 0x48;
  static constexpr std::uint8_t cp_sub_get_ad_value = 0x4B;
  static constexpr std::uint8_t cp_sub_nc_state = 0x81;

  // V2G service: mode and service control.
  static constexpr std::uint8_t v2g_mod_id = 0x27;
  static constexpr std::uint8_t v2g_sub_set_mode = 0x40;
  static constexpr std::uint8_t v2g_sub_get_mode = 0x41;
  static constexpr std::uint8_t v2g_sub_start = 0x42;
  static constexpr std::uint8_t v2g_sub_stop = 0x43;

  // V2G service: requests of the car role, never sent by the station.
  static constexpr std::uint8_t v2g_sub_ev_set_configuration = 0xA0;
  static constexpr std::uint8_t v2g_sub_ev_get_configuration = 0xA1;
  static constexpr std::uint8_t v2g_sub_ev_set_dc_charging_parameters = 0xA2;
  static constexpr std::uint8_t v2g_sub_ev_update_dc_charging_parameters = 0xA3;
  static constexpr std::uint8_t v2g_sub_ev_get_dc_charging_parameters = 0xA4;
  static constexpr std::uint8_t v2g_sub_ev_set_ac_charging_parameters = 0xA5;
  static constexpr std::uint8_t v2g_sub_ev_update_ac_charging_parameters = 0xA6;
  static constexpr std::uint8_t v2g_sub_ev_get_ac_charging_parameters = 0xA7;
  static constexpr std::uint8_t v2g_sub_ev_set_charging_profile = 0xA8;
  static constexpr std::uint8_t v2g_sub_ev_start_session = 0xA9;
  static constexpr std::uint8_t v2g_sub_ev_start_cable_check = 0xAA;
  static constexpr std::uint8_t v2g_sub_ev_start_pre_charging = 0xAB;
  static constexpr std::uint8_t v2g_sub_ev_start_charging = 0xAC;
  static constexpr std::uint8_t v2g_sub_ev_stop_charging = 0xAD;
  static constexpr std::uint8_t v2g_sub_ev_stop_session = 0xAE;

  // V2G service: requests of the station role (no 0x71 and 0x72).
  static constexpr std::uint8_t v2g_sub_evse_set_configuration = 0x60;
  static constexpr std::uint8_t v2g_sub_evse_get_configuration = 0x61;
  static constexpr std::uint8_t v2g_sub_evse_set_dc_charging_parameters = 0x62;
  static constexpr std::uint8_t v2g_sub_evse_update_dc_charging_parameters = 0x63;
  static constexpr std::uint8_t v2g_sub_evse_get_dc_charging_parameters = 0x64;
  static constexpr std::uint8_t v2g_sub_evse_set_ac_charging_parameters = 0x65;
  static constexpr std::uint8_t v2g_sub_evse_update_ac_charging_parameters = 0x66;
  static constexpr std::uint8_t v2g_sub_evse_get_ac_charging_parameters = 0x67;
  static constexpr std::uint8_t v2g_sub_evse_set_sdp_config = 0x68;
  static constexpr std::uint8_t v2g_sub_evse_get_sdp_config = 0x69;
  static constexpr std::uint8_t v2g_sub_evse_start_listen = 0x6A;
  static constexpr std::uint8_t v2g_sub_evse_set_authorization_status = 0x6B;
  static constexpr std::uint8_t v2g_sub_evse_set_schedules = 0x6C;
  static constexpr std::uint8_t v2g_sub_evse_set_cable_check_finished = 0x6D;
  static constexpr std::uint8_t v2g_sub_evse_start_charging = 0x6E;
  static constexpr std::uint8_t v2g_sub_evse_stop_charging = 0x6F;
  static constexpr std::uint8_t v2g_sub_evse_stop_listen = 0x70;
  static constexpr std::uint8_t
      v2g_sub_evse_set_cable_certificate_installation_and_update_response = 0x73;
  static constexpr std::uint8_t v2g_sub_evse_set_meter_receipt = 0x74;
  static constexpr std::uint8_t v2g_sub_evse_send_notification = 0x75;
  static constexpr std::uint8_t v2g_sub_evse_set_session_parameter_timeout = 0x76;

  // Timer service.
  static constexpr std::uint8_t timer_mod_id = 0x12;
  static constexpr std::uint8_t timer_sub_id_set_time = 0x40;

  // PLC parameter-block service.
  static constexpr std::uint8_t plc_mod_id = 0x2A;
  static constexpr std::uint8_t cfg_sub_change_pib = 0x41;
  static constexpr std::uint8_t cfg_sub_read_pib = 0x42;
};

}  // namespace dcf::evse::whitebeet
