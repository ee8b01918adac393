// Fault records read from decoded stored forms: a bad form fails with an error of the system's
// own family, and a record that reads stores back to a form that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error_reporting/error_data.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::error_reporting::ErrorData;
using dcf::fuzz::require;
using dcf::toolbox::Json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> value = dcf::toolbox::try_parse_json(text);
  if (!value || !value->is_object()) {
    return 0;
  }
  std::optional<ErrorData> record;
  try {
    record = ErrorData::from_dict(*value);
  } catch (const dcf::Error&) {
    return 0;
  }
  record->repr();
  if (!record->creation_timestamp) {
    return 0;
  }
  const Json stored = record->to_dict();
  require(ErrorData::from_dict(stored) == *record, "a stored record reads back differently");
  return 0;
}
