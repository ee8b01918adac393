# The files that a unity build (DCF_UNITY_BUILD) compiles on their own. Heavy files stay alone so
# that the build keeps them in parallel; the others define a name in their anonymous namespace
# that another file of their target also defines, or draw a compiler warning only when batched.
set(dcf_unity_alone
  # Heavy: the station's websocket code of each kind of stream (the files were split for this).
  src/shared/ocpp16/managers/central_system_websocket.cpp
  src/shared/ocpp16/managers/central_system_plain_link.cpp
  src/shared/ocpp16/managers/central_system_plain_io.cpp
  src/shared/ocpp16/managers/central_system_tls_link.cpp
  src/shared/ocpp16/managers/central_system_tls_io.cpp
  # Heavy: the websocket servers of the central-system stand-in and of the live log (in one batch
  # the stand-in's five were the sanitizer build's longest step).
  sim/central_system/central_system.cpp
  sim/central_system/control_server.cpp
  sim/central_system/handshake.cpp
  sim/central_system/link.cpp
  sim/central_system/session.cpp
  src/shared/log/live/websocket_server.cpp
  # GCC 12 at -O3 sees the vector of the sample's variant as uninitialised when a batch inlines
  # the samples' rotation (no such use exists; alone, the file compiles without the warning).
  src/shared/ocpp16/managers/meter_values_manager.cpp
  # A name of the anonymous namespace (or a namespace alias or using-directive) that another
  # file of the target also has.
  sim/bluez/phone.cpp
  sim/comm_module/car/delivery_check.cpp
  sim/comm_module/update_services.cpp
  src/cloudiot/direct_methods/change_property.cpp
  src/cloudiot/direct_methods/evcc_id_whitelist.cpp
  src/evse/threads/message_process.cpp
  src/shared/cloudiot/command/payment_commands.cpp
  src/shared/ocpp/charge_point_call.cpp
  src/shared/ocpp16/handlers/ocpp_config_handler.cpp
  src/shared/ocpp16/handlers/reservations_handler.cpp
  src/shared/ocpp16/ocpp_thread.cpp
  src/shared/redis_utils/redis_interface.cpp
  src/shared/toolbox/misc/datetime.cpp
  src/shared/toolbox/versionmanager/version_manager.cpp
  tests/api/network_commands_test.cpp
  tests/ocpp16_link/transaction_ends_test.cpp
  tests/app/car_station.cpp
  tests/app/charge_end_test.cpp
  tests/app/fault_then_charge_test.cpp
  tests/app/own_parts_fail_test.cpp
  tests/app/silent_links_test.cpp
  tests/app/start_stop_bounds_test.cpp
  tests/app/station_cloud_test.cpp
  tests/app/station_ocpp_test.cpp
  tests/app/station_remote_charge_test.cpp
  tests/app/supervisor_integration_test.cpp
  tests/app/two_connectors_test.cpp
  tests/app/volatile_server_test.cpp
  tests/cloudiot/link/thread_test.cpp
  tests/cloudiot/link/twin_test.cpp
  tests/cloudiot/message_texts_test.cpp
  tests/config/schema_records_test.cpp
  tests/fixtures/fake_tools.cpp
  tests/fixtures/hub_simulator.cpp
  tests/network/ethernet_test.cpp
  tests/network/mobile_reset_test.cpp
  tests/ocpp/v16/outgoing_test.cpp
  tests/ocpp16/local_auth_test.cpp
  tests/ocpp16/measurands_test.cpp
  tests/ocpp16/ocpp_constants_test.cpp
  tests/ocpp16/outbound_queue_test.cpp
  tests/ocpp16/outbound_uid_test.cpp
  tests/ocpp16/transaction_recovery_test.cpp
  tests/ocpp16/transactions_cache_test.cpp
  tests/ocpp16_link/status_notification_test.cpp
  tests/ocpp16_link/transactions_test.cpp
  tests/sim/comm_module/module_frame_test.cpp
  tests/src/cloudiot/command_world.cpp
  tests/src/evse/charge/energy_test.cpp
  tests/src/evse/threads/led_controller_test.cpp
  tests/src/evse/threads/led_on_board_test.cpp
  tests/src/evse/threads/supervision_thread_test.cpp
  tests/src/updater/crontab_step_test.cpp
  tests/toolbox/systemctl_test.cpp
  tests/webserver/setup/render_data_test.cpp
  tests/webserver/setup/setup_routes_test.cpp
  tests/webserver/setup/setup_server.cpp
  tests/webserver/setup/setup_world.cpp
  tests/webserver/setup/system_routes_test.cpp
)
list(TRANSFORM dcf_unity_alone PREPEND ${CMAKE_SOURCE_DIR}/)
set(dcf_unity_dirs ${CMAKE_SOURCE_DIR})
if(TARGET dcf_test_fixtures)
  list(APPEND dcf_unity_dirs ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/fuzz)
endif()
if(TARGET bench_json_writer)
  list(APPEND dcf_unity_dirs ${CMAKE_SOURCE_DIR}/bench)
endif()
set_source_files_properties(${dcf_unity_alone} DIRECTORY ${dcf_unity_dirs}
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
