// ConfigHandler: subscriptions to property changes.
#include "config/handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

namespace {

// How log lines and errors show a callback.
std::string printed(const ChangeCallback& callback) {
  if (!callback.fn) {
    return callback.name.empty() ? std::string("None") : callback.name;
  }
  return "<function " + callback.name + ">";
}

}  // namespace

void ConfigHandler::subscribe_to_config_change(std::string_view section, std::string_view pty,
                                               ChangeCallback callback, ConnId conn_id) {
  _subscribe_to_change(PtyType::CFG, section, pty, std::move(callback), conn_id);
}

void ConfigHandler::subscribe_to_dynamic_pty_change(std::string_view section, std::string_view pty,
                                                    ChangeCallback callback, ConnId conn_id) {
  _subscribe_to_change(PtyType::DYNAMIC, section, pty, std::move(callback), conn_id);
}

void ConfigHandler::subscribe_to_reported_config_change(ChangeCallback callback) {
  if (!callback.fn) {
    throw dcf::ValueError("Provided callback: " + printed(callback) + " is not callable.");
  }
  const int n_connectors = _n_connectors.value_or(0);
  for (PtyType pty_type : {PtyType::CFG, PtyType::DYNAMIC}) {
    const Json& table = table_of(pty_type);
    for (auto section = table.begin(); section != table.end(); ++section) {
      for (auto entry = section->begin(); entry != section->end(); ++entry) {
        if (!flag_is_set(*entry, "reported")) {
          continue;
        }
        if (flag_is_set(*entry, "common")) {
          _subscribe_to_change(pty_type, section.key(), entry.key(), callback, {});
          continue;
        }
        for (int conn_id = 0; conn_id < n_connectors; ++conn_id) {
          _subscribe_to_change(pty_type, section.key(), entry.key(), callback, conn_id);
        }
      }
    }
  }
}

void ConfigHandler::_subscribe_to_change(PtyType pty_type, std::string_view section,
                                         std::string_view pty, ChangeCallback callback,
                                         ConnId conn_id) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    std::string args = "(";
    toolbox::append_py_repr_str(args, section);
    args += ", ";
    toolbox::append_py_repr_str(args, pty);
    args += ", " + printed(callback) + ", " + conn_id_text(conn_id) + ")";
    _logger.debug("Subscribing to '" + std::string(to_string(pty_type)) +
                  "' change. args: " + args + ", kwargs: {}");
  }
  if (pty_type == PtyType::STATIC) {
    throw dcf::RuntimeError("Can not subscribe to static changes");
  }
  callback_thread(pty_type).add_callback(section, pty, std::move(callback), conn_id);
}

}  // namespace dcf::config
