// Frame unpacking on arbitrary received text: any bytes give a frame or one of the refusals of
// unpack (not JSON, not a list, empty, wrong element count, unknown type id), nothing else. A
// frame writes and prints, and its text reads back as the same frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ocpp/messages.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using dcf::fuzz::require;
using dcf::fuzz::same_json;
using namespace dcf::ocpp;

void check_refusal(const OCPPError& error, std::string_view text) {
  const Json& details = error.details();
  require(details.is_object() && !details.empty() && details.begin().key() == "cause",
          "a refusal without its cause first");
  if (dynamic_cast<const FormatViolationError*>(&error) != nullptr) {
    // A surplus element is named by its cause alone; a text that is no JSON is carried whole.
    if (details.size() == 1 && details["cause"] == "Message has too many elements.") {
      return;
    }
    require(details.size() == 2 && details.contains("ocpp_message") &&
                details["ocpp_message"] == Json(std::string(text)),
            "a text that is no JSON is not carried whole");
    return;
  }
  require(details.size() == 1, "a refusal with more than its cause");
  require(dynamic_cast<const ProtocolError*>(&error) != nullptr ||
              dynamic_cast<const PropertyConstraintViolationError*>(&error) != nullptr,
          "a refusal of another type");
}

bool same_frame(const Frame& a, const Frame& b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const auto* call = std::get_if<Call>(&a)) {
    const auto& other = std::get<Call>(b);
    return same_json(call->unique_id, other.unique_id) && same_json(call->action, other.action) &&
           same_json(call->payload, other.payload);
  }
  if (const auto* result = std::get_if<CallResult>(&a)) {
    const auto& other = std::get<CallResult>(b);
    return same_json(result->unique_id, other.unique_id) &&
           same_json(result->payload, other.payload);
  }
  const auto& error = std::get<CallError>(a);
  const auto& other = std::get<CallError>(b);
  return same_json(error.unique_id, other.unique_id) &&
         same_json(error.error_code, other.error_code) &&
         same_json(error.error_description, other.error_description) &&
         same_json(error.error_details.value_or(nullptr), other.error_details.value_or(nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Frame frame;
  try {
    frame = unpack(text);
  } catch (const OCPPError& error) {
    check_refusal(error, text);
    return 0;
  }
  const std::string written = pack(frame);
  require(!repr(frame).empty(), "a frame without its text form");
  Frame again;
  try {
    again = unpack(written);
  } catch (const OCPPError&) {
    dcf::fuzz::fail("a written frame is refused");
  }
  require(same_frame(frame, again), "a written frame reads back as another frame");
  require(pack(again) == written, "a frame read back is written differently");
  return 0;
}
