#include "network/wifi_scan.hpp"

#include <optional>
#include <string>
#include <vector>

#include "network/utils.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::network {
namespace {

using toolbox::Json;

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    toolbox::utf8::decode(text, pos);
  }
  return count;
}

// Whole decimal numbers only: an optional sign and digits, white space around.
int64_t whole_number(std::string_view cell) {
  const std::string_view text = toolbox::strip(cell);
  size_t digits = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  bool ok = digits < text.size();
  for (size_t i = digits; i < text.size(); ++i) {
    ok = ok && text[i] >= '0' && text[i] <= '9';
  }
  if (!ok) {
    throw dcf::ValueError("invalid literal for int() with base 10: " + toolbox::py_repr_str(text));
  }
  return toolbox::parse_int(text);
}

}  // namespace

int scan_signal_level(int64_t percent) {
  if (percent >= 80) {
    return 3;
  }
  if (percent >= 50) {
    return 2;
  }
  if (percent >= 30) {
    return 1;
  }
  return 0;
}

Json parse_wifi_scan(std::string_view listing, log::Logger& log) {
  Json result = Json::object();
  size_t text_size = 2;  // the printed form of the empty map: "{}"
  int n = 0;
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    const std::vector<std::string> fields = split_terse_line(line);
    int64_t signal = 0;
    try {
      if (fields.size() != 2) {
        throw dcf::ValueError("expected the fields SSID and SIGNAL: " + toolbox::py_repr_str(line));
      }
      signal = whole_number(fields[1]);
    } catch (const std::exception& e) {
      log.error(std::string("ERROR parsing line: ") + e.what());
      continue;
    }
    const std::string ssid(toolbox::strip(fields[0]));
    if (ssid.empty()) {
      continue;  // a network that hides its name
    }
    const std::string number = std::to_string(n);
    // The pair's printed form: {'ssid_<n>': <SSID quoted>, 'signal_<n>': <level>}.
    const size_t pair_size = 25 + 2 * number.size() + character_count(toolbox::py_repr_str(ssid));
    if (text_size + pair_size > SCAN_TEXT_LIMIT) {
      break;
    }
    result["ssid_" + number] = ssid;
    result["signal_" + number] = scan_signal_level(signal);
    // The printed form grows by the pair's entries and, after the first, a ", ".
    text_size += pair_size - 2 + (n > 0 ? 2 : 0);
    ++n;
  }
  return result;
}

}  // namespace dcf::network
