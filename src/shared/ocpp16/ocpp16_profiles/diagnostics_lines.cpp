// The two line operations of a diagnostics job: the scrubbing of a log line and the reading of
// its time stamp. Both run on every line of every log the job reads, so they are written by
// hand and take the common line (ASCII, no colour codes) on a short path.
#include <cstdint>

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

// The line as text without ESC characters; bytes that are not UTF-8 replaced.
std::string decode_without_esc(std::string_view line) {
  std::size_t plain = 0;
  while (plain < line.size() && static_cast<unsigned char>(line[plain]) < 0x80 &&
         line[plain] != ESC) {
    ++plain;
  }
  std::string text(line.substr(0, plain));
  if (plain == line.size()) {
    return text;
  }
  text.reserve(line.size());
  std::size_t pos = plain;
  while (pos < line.size()) {
    const char c = line[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c != ESC) {
        text.push_back(c);
      }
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

// For each byte, the words of the blacklist that begin with it (one bit per word).
struct FirstBytes {
  std::array<std::uint16_t, 256> words{};
  constexpr FirstBytes() {
    for (std::size_t i = 0; i < DiagnosticsUploader::BLACKLIST.size(); ++i) {
      words[static_cast<unsigned char>(DiagnosticsUploader::BLACKLIST[i][0])] |=
          static_cast<std::uint16_t>(1U << i);
    }
  }
};
constexpr FirstBytes FIRST_BYTES;

bool holds_blacklisted_word(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    std::uint16_t candidates = FIRST_BYTES.words[static_cast<unsigned char>(text[pos])];
    for (std::size_t i = 0; candidates != 0; ++i, candidates >>= 1) {
      if ((candidates & 1U) != 0 &&
          text.substr(pos).starts_with(DiagnosticsUploader::BLACKLIST[i])) {
        return true;
      }
    }
  }
  return false;
}

// The end of the colour remains that begin at text[pos] (a "["), or pos when there are none.
std::size_t colour_remains_end(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && is_digit(text[end])) {
    ++end;
  }
  if (end == pos + 1) {
    return pos;
  }
  if (end < text.size() && text[end] == 'm') {
    ++end;
  }
  if (end < text.size() && text[end] == ';') {
    std::size_t second = end + 1;
    while (second < text.size() && is_digit(text[second])) {
      ++second;
    }
    if (second > end + 1 && second < text.size() && text[second] == 'm') {
      end = second + 1;
    }
  }
  return end;
}

std::string without_colour_remains(std::string text) {
  std::size_t bracket = text.find('[');
  if (bracket == std::string::npos) {
    return text;
  }
  std::string out(text, 0, bracket);
  out.reserve(text.size());
  std::size_t pos = bracket;
  while (pos < text.size()) {
    if (text[pos] == '[') {
      const std::size_t end = colour_remains_end(text, pos);
      if (end != pos) {
        pos = end;
        continue;
      }
    }
    out.push_back(text[pos]);
    ++pos;
  }
  return out;
}

}  // namespace

std::string DiagnosticsUploader::_process_line(std::string_view line) {
  std::string text = decode_without_esc(line);
  if (holds_blacklisted_word(text)) {
    return std::string(OMITTED_LINE);
  }
  return without_colour_remains(std::move(text));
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
