// The A7672E's data connection: registration and connectivity waits, the APN choice and its
// activation, and the active APN.
#include "network/mobile/a7672e/a7672e.hpp"

#include "network/mobile/a7672e/data_commands.hpp"
#include "network/mobile/a7672e/packet_commands.hpp"
#include "network/mobile/a7672e/policies.hpp"
#include "network/mobile/a7672e/registration_commands.hpp"
#include "network/mobile/a7672e/sim_commands.hpp"
#include "network/mobile/data.hpp"
#include "network/mobile/layer_stop.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

constexpr int64_t DATA_CONTEXT = 1;

template <class Query>
bool reports_registered() {
  const Json status =
      Query().execute(policies::REGISTRATION_QUERY.options, policies::REGISTRATION_QUERY.retry);
  return is_registered(status["stat"].get<int64_t>());
}

std::string joined(const std::vector<std::string>& addresses) {
  return toolbox::join(addresses, ", ");
}

}  // namespace

void A7672E::_wait_for_network_registration() {
  toolbox::retry(_logger, "_wait_for_network_registration", policies::NETWORK_REGISTRATION, [this] {
    _logger.info("Checking network registration");
    if (reports_registered<NetworkRegistration>() ||
        reports_registered<EPSNetworkRegistrationStatus>() ||
        reports_registered<NetworkRegistrationStatus>()) {
      return;
    }
    throw dcf::RuntimeError("Network registration failed");
  });
}

void A7672E::_wait_for_connections(const std::vector<std::string>& dest_addrs) {
  toolbox::retry(_logger, "_wait_for_connections", policies::CONNECTIONS, [&] {
    _logger.info("Checking connectivity to any of: " + joined(dest_addrs) + " ...");
    for (const std::string& address : dest_addrs) {
      try {
        const Json result = CPingCommand().execute(
            {address, policies::PING_COUNT, policies::PING_INTERVAL_MS, policies::PING_WAITING_MS},
            policies::PING.options, policies::PING.retry);
        if (result.contains("packets_received") && result["packets_received"] == 1) {
          _logger.info("Connectivity confirmed to " + address);
          return;
        }
      } catch (const std::exception& e) {
        LayerStop::throw_if_requested();
        _logger.warning("Ping to " + address + " failed with error: " + e.what());
      }
    }
    throw dcf::RuntimeError("Could not ping any of: " + joined(dest_addrs));
  });
}

std::optional<std::string> A7672E::_get_correct_apn() {
  const Json manual = _ch.get_config("NETWORK", "manual_apn");
  if (manual.is_string() && !manual.get<std::string>().empty()) {
    return manual.get<std::string>();
  }
  std::string imsi;
  try {
    imsi = CIMICommand().execute(policies::QUERY.options, policies::QUERY.retry);
    if (auto apn = apn_for_operator(std::string_view(imsi).substr(0, 5))) {
      return apn;
    }
  } catch (const std::exception& e) {
    LayerStop::throw_if_requested();
    _logger.error(std::string("get_correct_apn| Error obtaining imsi. ") + e.what());
    return std::nullopt;
  }
  _logger.warning("get_correct_apn| Obtained imsi " + imsi + " not in apn_data");
  return std::nullopt;
}

void A7672E::configure_apn() {
  const auto& query = policies::QUERY;
  _logger.info("Configuring APN");
  _wait_for_network_registration();
  DialModeCommand().execute({1}, query.options, query.retry);
  PdpContextMap contexts = CGDCONTReadCommand().execute(query.options, query.retry);
  if (contexts.empty()) {
    _logger.warning("Modem does not have APN data");
  }
  const std::optional<std::string> apn = _get_correct_apn();
  if (apn && !apn->empty()) {
    // Context 1 is added last when the modem did not report it, so it is always rewritten too.
    const Json& data_context = contexts[DATA_CONTEXT];
    const std::optional<std::string> current =
        data_context.contains("apn") ? std::optional(data_context["apn"].get<std::string>())
                                     : std::nullopt;
    if (current && !current->empty() && *current == *apn) {
      _logger.info("configure_apn| Current APN(" + *current + ") is already set correctly");
    } else {
      _logger.warning("configure_apn| APN(" + current.value_or("None") +
                      ") is not correct. Reconfiguring...");
      PDPAttachWriteCommand().execute({0}, query.options, query.retry);
      for (const auto& [cid, record] : contexts.contexts) {
        PDPContextWriteCommand().execute({cid}, query.options, query.retry);
      }
      PDPContextWriteCommand().execute({DATA_CONTEXT, *apn}, query.options, query.retry);
    }
    PDPContextActivationCommand().execute({.pdp_context_id = DATA_CONTEXT, .state = 1},
                                          query.options, query.retry);
  } else {
    _logger.warning("configure_apn| Could not obtain apn. Trying to activate automatically ...");
    PDPAttachWriteCommand().execute({0}, query.options, query.retry);
    for (const auto& [cid, record] : contexts.contexts) {
      PDPContextWriteCommand().execute({cid}, query.options, query.retry);
    }
    reset_modem();
  }
  DialModeCommand().execute({0}, query.options, query.retry);
  pause(1);
  const Json dns = DNSConfRead().execute(policies::DNS_READ.options, policies::DNS_READ.retry);
  const std::string primary =
      dns.contains("Primary_DNS") ? dns["Primary_DNS"].get<std::string>() : std::string();
  if (primary.empty()) {
    throw dcf::RuntimeError("Could not find primary DNS");
  }
  _wait_for_connections({PUBLIC_RESOLVER, primary});
  _logger.critical("APN configured successfully");
}

std::optional<std::string> A7672E::get_active_apn() {
  const auto& query = policies::QUERY;
  const Json activations = PDPContextActivationReadCommand().execute(query.options, query.retry);
  std::optional<int64_t> active;
  for (const Json& entry : activations) {
    if (entry["active"].get<bool>()) {
      active = entry["cid"].get<int64_t>();
      break;
    }
  }
  std::optional<std::string> apn;
  if (active) {
    const PdpContextMap contexts = CGDCONTReadCommand().execute(query.options, query.retry);
    if (const Json* record = contexts.find(*active); record != nullptr && record->contains("apn")) {
      apn = (*record)["apn"].get<std::string>();
    }
  }
  _logger.info("Active APN: " + apn.value_or("None"));
  return apn;
}

}  // namespace dcf::network::mobile::a7672e
