// The two line operations of a diagnostics job: the scrubbing of a log line and the reading of
// its time stamp. Both run on every line of every log the job reads, so they are written by
// hand and take the common line (ASCII, no colour codes, no secret) on a short path.
#include <cstdint>

#include "log/mask.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::ocpp16 {

namespace {

constexpr char ESC = '\x1b';

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the maximal start of a well-formed sequence at text[pos], which is not a
// well-formed sequence itself: one replacement character stands for all of it.
std::size_t malformed_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    lo = lead == 0xE0 ? 0xA0 : 0x80;
    hi = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    lo = lead == 0xF0 ? 0x90 : 0x80;
    hi = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < len && pos + taken < text.size()) {
    const unsigned char b = byte(pos + taken);
    if (b < (taken == 1 ? lo : 0x80) || b > (taken == 1 ? hi : 0xBF)) {
      break;
    }
    ++taken;
  }
  return taken;
}

// The line as text; bytes that are not UTF-8 replaced.
std::string decode(std::string_view line) {
  std::size_t plain = 0;
  while (plain < line.size() && static_cast<unsigned char>(line[plain]) < 0x80) {
    ++plain;
  }
  std::string text(line.substr(0, plain));
  if (plain == line.size()) {
    return text;
  }
  text.reserve(line.size());
  std::size_t pos = plain;
  while (pos < line.size()) {
    if (static_cast<unsigned char>(line[pos]) < 0x80) {
      text.push_back(line[pos]);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = toolbox::utf8::decode(line, pos);
    if (cp == toolbox::utf8::INVALID) {
      pos = start + malformed_length(line, start);
      toolbox::utf8::append(text, toolbox::utf8::REPLACEMENT);
    } else {
      text.append(line.substr(start, pos - start));
    }
  }
  return text;
}

// Whether a pair of bytes begins a word of the blacklist: most positions of a line are passed
// over with one look-up.
struct FirstPairs {
  std::array<std::uint64_t, 65536 / 64> bits{};
  constexpr FirstPairs() {
    for (std::string_view word : DiagnosticsUploader::BLACKLIST) {
      const unsigned pair =
          static_cast<unsigned char>(word[0]) * 256U + static_cast<unsigned char>(word[1]);
      bits[pair / 64] |= std::uint64_t{1} << (pair % 64);
    }
  }
  bool begins_word(unsigned char first, unsigned char second) const {
    const unsigned pair = first * 256U + second;
    return ((bits[pair / 64] >> (pair % 64)) & 1U) != 0;
  }
};
constexpr FirstPairs FIRST_PAIRS;

bool holds_blacklisted_word(std::string_view text) {
  for (std::size_t pos = 0; pos + 1 < text.size(); ++pos) {
    if (!FIRST_PAIRS.begins_word(static_cast<unsigned char>(text[pos]),
                                 static_cast<unsigned char>(text[pos + 1]))) {
      continue;
    }
    const std::string_view rest = text.substr(pos);
    for (std::string_view word : DiagnosticsUploader::BLACKLIST) {
      if (rest.starts_with(word)) {
        return true;
      }
    }
  }
  return false;
}

// The length of the colour code (ESC, "[", digits and ";", "m") at text[pos], or 0.
std::size_t colour_code_length(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos + 1] != '[') {
    return 0;
  }
  std::size_t end = pos + 2;
  while (end < text.size() && (is_digit(text[end]) || text[end] == ';')) {
    ++end;
  }
  return end < text.size() && text[end] == 'm' ? end + 1 - pos : 0;
}

// The text without its colour codes; every other character stays.
std::string without_colour_codes(std::string text) {
  std::size_t pos = text.find(ESC);
  if (pos == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // text before it is handled
  while (pos != std::string::npos) {
    const std::size_t length = colour_code_length(text, pos);
    if (length == 0) {
      pos = text.find(ESC, pos + 1);
      continue;
    }
    out.append(text, kept, pos - kept);
    kept = pos + length;
    pos = text.find(ESC, kept);
  }
  out.append(text, kept, std::string::npos);
  return out;
}

}  // namespace

std::string DiagnosticsUploader::_process_line(std::string_view line) {
  std::string text = decode(line);
  // The words are looked for with every ESC character gone, so that none hides one.
  if (text.find(ESC) == std::string::npos) {
    if (holds_blacklisted_word(text)) {
      return std::string(OMITTED_LINE);
    }
  } else {
    std::string plain = text;
    std::erase(plain, ESC);
    if (holds_blacklisted_word(plain)) {
      return std::string(OMITTED_LINE);
    }
  }
  return log::mask_secrets(without_colour_codes(std::move(text)));
}

std::optional<toolbox::DateTime> DiagnosticsUploader::_get_timestamp_from_log_line(
    std::string_view line) {
  // The fields are cut at single spaces: "date time rest".
  const std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view date = line.substr(0, first_space);
  // Every text the date reader takes begins with a year of four digits and "-".
  if (date.size() < 5 || !is_digit(date[0]) || !is_digit(date[1]) || !is_digit(date[2]) ||
      !is_digit(date[3]) || date[4] != '-') {
    return std::nullopt;
  }
  const std::size_t second_space = line.find(' ', first_space + 1);
  const std::string_view time = line.substr(first_space + 1, second_space == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : second_space - first_space - 1);
  std::string joined;
  joined.reserve(date.size() + 1 + time.size());
  joined.append(date).push_back('T');
  joined.append(time);
  try {
    return toolbox::safe_str_to_utc(joined, true);
  } catch (const dcf::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace dcf::ocpp16
