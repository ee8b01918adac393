#include "network/wifi_scan.hpp"

#include <optional>
#include <string>
#include <vector>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::network {
namespace {

using toolbox::Json;

// The byte offset of every character of the text, and the text's end.
std::vector<size_t> character_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    toolbox::utf8::decode(text, pos);
  }
  offsets.push_back(text.size());
  return offsets;
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    toolbox::utf8::decode(text, pos);
  }
  return count;
}

// Characters [from, to) of the line, as far as it reaches; `offsets` are the line's.
std::string_view characters(std::string_view line, const std::vector<size_t>& offsets, size_t from,
                            size_t to) {
  const size_t count = offsets.size() - 1;
  from = std::min(from, count);
  to = std::max(from, std::min(to, count));
  return line.substr(offsets[from], offsets[to] - offsets[from]);
}

// The character position of the first occurrence of `title` in the header.
std::optional<size_t> column(std::string_view header, std::string_view title) {
  const size_t at = header.find(title);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return character_count(header.substr(0, at));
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
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= listing.size()) {
    const size_t end = std::min(listing.find('\n', start), listing.size());
    lines.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2) {
    return result;  // nothing, or the header alone
  }
  const std::string_view header = lines.front();
  const auto ssid_start = column(header, " SSID");
  const auto ssid_end = column(header, "MODE");
  const auto signal_start = column(header, " SIGNAL");
  const auto signal_end = column(header, "BARS");
  if (!ssid_start || !ssid_end || !signal_start || !signal_end) {
    log.error("get_dic_ssids| Unexpected header of the Wi-Fi list: " + std::string(header));
    return result;
  }
  size_t text_size = 2;  // the printed form of the empty map: "{}"
  int n = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::vector<size_t> offsets = character_offsets(line);
    const std::string ssid(toolbox::strip(characters(line, offsets, *ssid_start, *ssid_end)));
    int64_t signal = 0;
    try {
      signal = whole_number(characters(line, offsets, *signal_start, *signal_end));
    } catch (const std::exception& e) {
      log.error(std::string("ERROR parsing line: ") + e.what());
      continue;
    }
    if (ssid == "--") {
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
