#include "cloudiot/handler.hpp"

#include <utility>

namespace dcf::cloudiot {

void CloudIoTHandler::setup(std::optional<std::int64_t> max_messages) {
  _max_messages = max_messages;
}

void CloudIoTHandler::add_direct_method(const std::string& method_name,
                                        std::shared_ptr<DirectMethod> method) {
  _methods[method_name] = std::move(method);
}

std::string CloudIoTHandler::max_messages_text() const {
  return _max_messages ? std::to_string(*_max_messages) : "inf";
}

}  // namespace dcf::cloudiot
