// Stored authorisation requests read back: a bad text fails with an error of the system's own
// family, and a request that reads is written to a text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/authorization/request_text.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dcf::authorization;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<AuthRequest> request;
  try {
    request = read_auth_request(text);
  } catch (const dcf::Error&) {
    return 0;
  }
  request->repr();
  const std::string written = write_auth_request(*request);
  dcf::fuzz::require(write_auth_request(read_auth_request(written)) == written,
                     "a written request reads back differently");
  return 0;
}
