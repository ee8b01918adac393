#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::redis_utils {

// The text that `value` goes out as. With `conversion` that is the store codec's form; without
// it text goes unchanged, numbers as their decimal text, and anything else is refused with
// DataError. Raw bytes go as they are either way. Text and bytes are viewed in place; other
// forms are written to `storage`. The view lives as long as both `value` and `storage`.
std::string_view value_text(const toolbox::Json& value, bool conversion, std::string& storage);

// A number as command text, without allocating.
class NumberText {
 public:
  explicit NumberText(int64_t value);
  explicit NumberText(double value);
  std::string_view view() const { return {_buf, _len}; }

 private:
  char _buf[32];
  size_t _len;
};

}  // namespace dcf::redis_utils
