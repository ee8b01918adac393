#include "api/command.hpp"

#include <cstdio>
#include <exception>

#include "log/log_handler.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::api {
namespace {

const Json NULL_JSON = nullptr;

std::string argument(std::string_view class_name, std::string_view name) {
  return std::string(class_name) + ": argument '" + std::string(name) + "'";
}

void check_kind(std::string_view class_name, const Param& param, const Json& value) {
  switch (param.kind) {
    case ParamKind::Text:
      if (!value.is_string()) {
        throw dcf::TypeError(argument(class_name, param.name) + " must be a text");
      }
      return;
    case ParamKind::Integer:
      if (!value.is_number_integer()) {
        throw dcf::TypeError(argument(class_name, param.name) + " must be an integer");
      }
      return;
    case ParamKind::ConnId: {
      if (value.is_null()) {
        return;
      }
      const int n_conns = toolbox::NumConnectors::get();
      const std::string fault = argument(class_name, param.name) +
                                " must be a connector id of the station (0 to " +
                                std::to_string(n_conns - 1) + ") or null";
      if (!value.is_number_integer()) {
        throw dcf::TypeError(fault);
      }
      if (value.is_number_unsigned()
              ? value.get<uint64_t>() >= static_cast<uint64_t>(n_conns)
              : (value.get<int64_t>() < 0 || value.get<int64_t>() >= n_conns)) {
        throw dcf::ValueError(fault);
      }
      return;
    }
    case ParamKind::Any:
      return;
  }
}

}  // namespace

ApiCommand::ApiCommand(std::string_view class_name, Json kwargs)
    : _logger(log::LogHandler::instance().get_logger(std::string(class_name))),
      _class_name(class_name),
      _kwargs(std::move(kwargs)) {}

const Json& ApiCommand::value_of(std::string_view key) const {
  if (!_kwargs.is_object()) {
    return NULL_JSON;
  }
  const auto found = _kwargs.find(key);
  return found != _kwargs.end() ? *found : NULL_JSON;
}

Json ApiCommand::do_() {
  _logger.debug("Executing command ...");
  try {
    return _do();
  } catch (const std::exception& e) {
    _logger.exception(std::string("Unexpected exception: ") + e.what());
    throw;
  }
}

std::string ApiCommand::text() const {
  char address[2 + 2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + std::string(_class_name) + " object at " + address + ">";
}

Json check_kwargs(std::string_view class_name, const Json* kwargs, std::span<const Param> params) {
  const Json empty = Json::object();
  if (kwargs == nullptr) {
    kwargs = &empty;  // a request without "kwargs" gives no arguments
  }
  if (!kwargs->is_object()) {
    throw dcf::TypeError(std::string(class_name) + ": 'kwargs' must be an object");
  }
  for (auto it = kwargs->begin(); it != kwargs->end(); ++it) {
    bool known = false;
    for (const Param& param : params) {
      known = known || param.name == it.key();
    }
    if (!known) {
      throw dcf::TypeError(std::string(class_name) + ": unexpected argument '" + it.key() + "'");
    }
  }
  Json checked = Json::object();
  for (const Param& param : params) {
    const auto found = kwargs->find(param.name);
    if (found == kwargs->end()) {
      if (param.required) {
        throw dcf::TypeError(argument(class_name, param.name) + " is missing");
      }
      checked[std::string(param.name)] = nullptr;
      continue;
    }
    check_kind(class_name, param, *found);
    checked[std::string(param.name)] = *found;
  }
  return checked;
}

}  // namespace dcf::api
