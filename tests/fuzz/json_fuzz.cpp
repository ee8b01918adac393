// The JSON reader on arbitrary bytes: both entry points agree, bad text is refused with
// dcf::ValueError only, and what the writer makes of a value reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace {

using dcf::fuzz::require;
using dcf::fuzz::same_json;
using dcf::toolbox::Json;

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

void check_reads_back(const Json& value, const std::string& written) {
  require(is_ascii(written), "the writer left a non-ASCII byte unescaped");
  const std::optional<Json> back = dcf::toolbox::try_parse_json(written);
  require(back.has_value(), "the writer's text does not read back");
  require(same_json(value, *back), "the writer's text reads back as another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> tried = dcf::toolbox::try_parse_json(text);
  std::optional<Json> parsed;
  try {
    parsed = dcf::toolbox::parse_json(text);
  } catch (const dcf::ValueError&) {
  }
  require(tried.has_value() == parsed.has_value(), "parse_json and try_parse_json disagree");
  if (!parsed) {
    return 0;
  }
  require(same_json(*tried, *parsed), "parse_json and try_parse_json read different values");
  check_reads_back(*parsed, dcf::toolbox::dump_json(*parsed));
  check_reads_back(*parsed, dcf::toolbox::dump_json_compact(*parsed));
  return 0;
}
