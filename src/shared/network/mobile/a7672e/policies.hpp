#pragma once

#include "network/mobile/at_command.hpp"
#include "network/mobile/layer_stop.hpp"
#include "toolbox/retry.hpp"

// The retry and timing policies of the modem driver, in one table: the policies of the driver's
// own retried operations, and each command call's time-out, wait flag and retry override.
namespace dcf::network::mobile::a7672e::policies {

// A command call: its send options and its retry override (empty: one attempt).
struct CommandCall {
  SendOptions options;
  toolbox::RetryOverrides retry;
};

inline const toolbox::RetryOverrides THREE_ATTEMPTS{toolbox::stop_after_attempt(3), 0.2};

// --- The driver's operations, each repeated whole; their pauses end at a stop of the layer.
// _detect_device: for at most 60 s, 0.5 s apart.
inline const toolbox::RetryPolicy DETECT_DEVICE{toolbox::stop_after_delay(60), 0.5, pause};
// A lost AT port is looked for again before each exchange, 0.5 s apart as _detect_device, for
// at most PORT_SEARCH_S (so that a command and its attempts stay well within the time their task
// is given) while the loss is at most PORT_RETURN_S old; later, one look per exchange.
inline constexpr double PORT_RETURN_S = 60.0;
inline constexpr double PORT_SEARCH_S = 3.0;
// _wait_for_network_registration: for at most 300 s, 1 s apart.
inline const toolbox::RetryPolicy NETWORK_REGISTRATION{toolbox::stop_after_delay(300), 1.0, pause};
// _wait_for_connections: for at most 300 s, 1 s apart.
inline const toolbox::RetryPolicy CONNECTIONS{toolbox::stop_after_delay(300), 1.0, pause};

// --- The command calls.
// _post_reset_routine: the three bare line ends.
inline const CommandCall END_OF_LINE{{.timeout = 0, .skip_dev_init_check = true}, {}};
// _post_reset_routine: "AT" and the error mode; _ip_setup: the USB network mode.
inline const CommandCall BOOT_COMMAND{{.timeout = 9, .skip_dev_init_check = true}, THREE_ATTEMPTS};
// The port found again: the AT interpreter woken with a short patience, one attempt each (a
// module that does not answer yet leaves the port lost, to be tried at the next exchange).
inline const CommandCall PORT_WAKE{{.timeout = 2, .skip_dev_init_check = true}, {}};
// query_signal_quality, get_imei, get_iccid; configure_apn: dial modes, context read, detach,
// context writes and the activation; get_active_apn: both reads; _get_correct_apn: the IMSI.
inline const CommandCall QUERY{{.timeout = 9}, THREE_ATTEMPTS};
// sim_ready: three attempts 1 s apart.
inline const CommandCall SIM_STATE{{.timeout = 9}, {toolbox::stop_after_attempt(3), 1.0}};
// configure_apn: the DNS read, for at most 600 s, 1 s apart.
inline const CommandCall DNS_READ{{.timeout = 9}, {toolbox::stop_after_delay(600), 1.0}};
// _wait_for_network_registration: each registration query, one attempt.
inline const CommandCall REGISTRATION_QUERY{{.timeout = 9}, {}};
// _wait_for_connections: one ping to one address, one attempt.
inline const CommandCall PING{{.timeout = 30}, {}};
// reset_modem: the reset command with no options at all.
inline const CommandCall RESET{{}, {}};

// The pings of the connectivity check: one echo request, 1000 ms apart, 10000 ms of waiting.
inline constexpr int PING_COUNT = 1;
inline constexpr int PING_INTERVAL_MS = 1000;
inline constexpr int PING_WAITING_MS = 10000;

}  // namespace dcf::network::mobile::a7672e::policies
