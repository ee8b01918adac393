// The store codec on arbitrary stored texts and raw bytes: nothing throws, a decoded value
// stores back to text that decodes to it again, and JSON held as UTF-16 or UTF-32 bytes decodes
// as the same JSON in UTF-8 text does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/codec.hpp"

namespace {

using dcf::fuzz::require;
using dcf::fuzz::same_json;
using dcf::toolbox::convert_str_to_type;
using dcf::toolbox::convert_type_to_str;
using dcf::toolbox::Json;

// ASCII text as code units of `width` bytes, after an optional byte-order mark.
Json::binary_t widen(std::string_view ascii, int width, bool big_endian, bool mark) {
  std::vector<uint8_t> bytes;
  const auto unit = [&](uint32_t value) {
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (big_endian ? width - 1 - i : i);
      bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
  };
  if (mark) {
    unit(0xFEFF);
  }
  for (const char c : ascii) {
    unit(static_cast<unsigned char>(c));
  }
  return Json::binary_t(std::move(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json value = convert_str_to_type(text);
  require(same_json(value, convert_str_to_type(std::string(text))),
          "the moving form decodes differently");
  require(same_json(value, convert_str_to_type(Json(std::string(text)))),
          "a text value decodes differently");

  std::string buffer;
  const std::string stored = convert_type_to_str(value);
  require(convert_type_to_str(value, buffer) == stored, "the buffer form stores differently");
  if (value.is_string()) {
    // A text is stored as itself (and may then read as JSON: that is the codec's rule).
    require(stored == value.get_ref<const std::string&>(), "a text is not stored as itself");
  } else {
    require(same_json(convert_str_to_type(stored), value), "a stored value decodes differently");
    // The stored form is ASCII JSON, so the wide encodings carry it unchanged.
    for (const int width : {2, 4}) {
      for (const bool big_endian : {false, true}) {
        for (const bool mark : {false, true}) {
          const Json wide =
              convert_str_to_type(Json::binary(widen(stored, width, big_endian, mark)));
          require(same_json(wide, value), "JSON in wide bytes decodes differently");
        }
      }
    }
  }

  // The same bytes as raw bytes: decoded as JSON, or handed back as they are.
  const Json bytes = Json::binary(Json::binary_t::container_type(data, data + size));
  const Json decoded = convert_str_to_type(bytes);
  require(decoded.is_binary() ? decoded == bytes : !decoded.is_binary(),
          "raw bytes that are not JSON came back changed");
  require(convert_type_to_str(bytes) == text, "raw bytes are not stored as themselves");
  return 0;
}
