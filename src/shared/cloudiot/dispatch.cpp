// The direct-method dispatch of CloudIoTHandler.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "cloudiot/cancellation.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/payload_mask.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {

namespace asio = boost::asio;
using device_client::MethodRequest;
using device_client::MethodResponse;

namespace {

constexpr const char* RUN_COMMAND = "runcommand";

toolbox::Json refusal(const std::string& data) {
  toolbox::Json payload = toolbox::Json::object();
  payload["result"] = false;
  payload["data"] = data;
  return payload;
}

// The request's fields as a mapping, in their text form, secrets masked.
std::string request_text(const MethodRequest& request) {
  toolbox::Json fields = toolbox::Json::object();
  fields["request_id"] = request.request_id;
  fields["name"] = request.name;
  fields["payload"] = mask_payload(request.payload);
  return toolbox::py_repr(fields);
}

}  // namespace

asio::awaitable<void> CloudIoTHandler::method_request_handler(int conn_id,
                                                              MethodRequest method_request) {
  const std::string text = request_text(method_request);
  _logger.debug("Received connector " + std::to_string(conn_id) +
                " direct method request: " + text);
  // Errors are caught here and logged after the block: no await may stand in a handler.
  std::exception_ptr failure;
  try {
    DeviceClient& client = get_device_client(conn_id);
    std::optional<MethodResponse> refused;
    if (method_request.name != RUN_COMMAND) {
      _logger.error("Executed unknown method: " + method_request.name);
      refused = MethodResponse::create_from_method_request(method_request, 400,
                                                           refusal("unknown method"));
    } else if (!method_request.payload_is_json) {
      // Valid JSON may still be beyond what the reader takes (a number out of range, nesting too
      // deep): the caller is told why, never left without an answer.
      const std::string why = "payload refused: " + method_request.payload_error;
      _logger.error("Direct method " + method_request.name + " " + why);
      refused = MethodResponse::create_from_method_request(method_request, 400, refusal(why));
    } else {
      if (!method_request.payload.is_object()) {
        throw TypeError("the payload of a runcommand request is not a JSON object: " +
                        toolbox::py_repr(mask_payload(method_request.payload)));
      }
      toolbox::Json payload = method_request.payload;
      toolbox::Json command = nullptr;
      if (const auto found = payload.find("method"); found != payload.end()) {
        command = *found;
        payload.erase(found);
      }
      const auto handler =
          command.is_string() ? _methods.find(command.get<std::string>()) : _methods.end();
      if (handler == _methods.end() || handler->second == nullptr) {
        _logger.error("Executed unknown method: " + (command.is_string()
                                                         ? command.get<std::string>()
                                                         : toolbox::py_str(command)));
        refused = MethodResponse::create_from_method_request(method_request, 400,
                                                             refusal("unknown method"));
      } else {
        std::shared_ptr<DirectMethod> method = handler->second;
        MethodWorker* worker = method->runs_apart() ? _apart_worker.get() : _worker.get();
        const bool queued =
            worker != nullptr && worker->offer([this, method, payload = std::move(payload), conn_id,
                                                request = method_request, text] {
              run_handler(method, payload, conn_id, request, text);
            });
        if (!queued) {
          _logger.warning("Direct method " + command.get<std::string>() +
                          " refused: too many requests are waiting");
          refused = MethodResponse::create_from_method_request(
              method_request, 503,
              refusal("too many direct-method requests are waiting; try again later"));
        }
      }
    }
    if (refused) {
      auto sending = client.send_method_response(std::move(*refused));
      co_await std::move(sending);
    }
  } catch (const std::exception& e) {
    if (is_cancellation(e)) {
      throw;
    }
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      _logger.exception("Error handling direct method " + text + ". " + e.what());
    }
  }
}

void CloudIoTHandler::run_handler(const std::shared_ptr<DirectMethod>& method,
                                  const toolbox::Json& payload, int conn_id,
                                  const MethodRequest& request, const std::string& text) {
  try {
    toolbox::Json result = method->execute(payload, conn_id);
    const auto status = result.find("status");
    if (status == result.end()) {
      throw KeyError("status");
    }
    if (!status->is_number_integer()) {
      throw TypeError("the answer's status is not an integer: " + toolbox::py_repr(*status));
    }
    const auto answer_payload = result.find("payload");
    MethodResponse response = MethodResponse::create_from_method_request(
        request, status->get<int>(),
        answer_payload == result.end() ? toolbox::Json(nullptr) : *answer_payload);
    if (MethodWorker::stop_event().is_set()) {
      // The link closes: no client is left to answer with.
      _logger.debug("Answer to direct method " + text + " dropped: the cloud link stops");
      return;
    }
    asio::co_spawn(*_loop, send_answer(conn_id, std::move(response), text), asio::detached);
  } catch (const std::exception& e) {
    _logger.exception("Error handling direct method " + text + ". " + e.what());
  }
}

asio::awaitable<void> CloudIoTHandler::send_answer(int conn_id, MethodResponse response,
                                                   std::string text) {
  try {
    DeviceClient& client = get_device_client(conn_id);
    auto sending = client.send_method_response(std::move(response));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    _logger.exception("Error handling direct method " + text + ". " + e.what());
  }
}

}  // namespace dcf::cloudiot
