#include "webserver/framework/chunked.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "toolbox/hex_digit.hpp"
#include "webserver/framework/head.hpp"

namespace dcf::webserver::framework {
namespace {

// What the lines of a body's chunks and its trailers may take beside its data.
constexpr std::size_t kFramingAllowance = 64 * 1024;
// No chunk's size line (its extensions included) is longer.
constexpr std::size_t kMostSizeLine = 1024;

// A byte of an extension: a visible character, a blank or a tab, or a byte beyond ASCII.
bool extension_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

ChunkedBody refused(int status) {
  ChunkedBody body;
  body.state = ChunkedBody::State::Refused;
  body.refusal = status;
  return body;
}

// The line that begins at `at`, without its CR LF; none while its end has not come. `bad`: it
// ends in a line feed without a carriage return before it.
std::optional<std::string_view> line_at(std::string_view bytes, std::size_t at, bool& bad) {
  const std::size_t feed = bytes.find('\n', at);
  if (feed == std::string_view::npos) {
    return std::nullopt;
  }
  if (feed == at || bytes[feed - 1] != '\r') {
    bad = true;
    return std::nullopt;
  }
  return bytes.substr(at, feed - 1 - at);
}

}  // namespace

std::size_t most_chunked_bytes(std::size_t limit) {
  return limit + kFramingAllowance;
}

ChunkedBody read_chunked(std::string_view bytes, std::size_t limit) {
  const std::size_t most = most_chunked_bytes(limit);
  const auto incomplete = [&] { return bytes.size() > most ? refused(413) : ChunkedBody{}; };
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // where each chunk's data lies
  std::size_t data_size = 0;
  std::size_t at = 0;
  for (;;) {
    bool bad = false;
    const std::optional<std::string_view> line = line_at(bytes, at, bad);
    if (bad) {
      return refused(400);
    }
    if (!line) {
      return bytes.size() - at > kMostSizeLine ? refused(400) : incomplete();
    }
    // chunk-size [ BWS ";" extension ]: hexadecimal digits alone, no sign, prefix or blank
    // before them.
    std::size_t size = 0;
    std::size_t digits = 0;
    for (; digits < line->size(); ++digits) {
      const int digit = toolbox::hex_digit_value((*line)[digits]);
      if (digit < 0) {
        break;
      }
      size = size * 16 + static_cast<std::size_t>(digit);
      if (size > limit || data_size + size > limit) {
        return refused(413);
      }
    }
    std::string_view rest = line->substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
    }
    if (digits == 0 || line->size() > kMostSizeLine || (!rest.empty() && rest.front() != ';') ||
        std::find_if_not(rest.begin(), rest.end(), extension_char) != rest.end()) {
      return refused(400);
    }
    at += line->size() + 2;
    if (size == 0) {
      break;
    }
    // The chunk's data, then CR LF.
    if (bytes.size() < at + size + 2) {
      const bool cut_short = (bytes.size() > at + size && bytes[at + size] != '\r');
      return cut_short ? refused(400) : incomplete();
    }
    if (bytes.substr(at + size, 2) != "\r\n") {
      return refused(400);
    }
    pieces.emplace_back(at, size);
    data_size += size;
    at += size + 2;
  }
  // The trailer section: field lines up to an empty one.
  for (;;) {
    bool bad = false;
    const std::optional<std::string_view> line = line_at(bytes, at, bad);
    if (bad) {
      return refused(400);
    }
    if (!line) {
      return incomplete();
    }
    at += line->size() + 2;
    if (line->empty()) {
      break;
    }
    if (!read_field_line(*line)) {
      return refused(400);
    }
  }
  if (at > most) {
    return refused(413);
  }
  ChunkedBody body;
  body.state = ChunkedBody::State::Whole;
  body.size = at;
  if (data_size > 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string size_line;
    for (std::size_t n = data_size; n > 0; n /= 16) {
      size_line.insert(size_line.begin(), kHex[n % 16]);
    }
    body.plain.reserve(size_line.size() + data_size + 9);
    body.plain += size_line + "\r\n";
    for (const auto& [offset, length] : pieces) {
      body.plain.append(bytes.substr(offset, length));
    }
    body.plain += "\r\n";
  }
  body.plain += "0\r\n\r\n";
  return body;
}

}  // namespace dcf::webserver::framework
