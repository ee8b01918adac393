#include "log/mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace dcf::log {
namespace {

// A secret setting's name, its separator, then its value: quoted, or up to the next separator.
const std::regex& setting_pattern() {
  static const std::regex re(
      R"(([A-Za-z0-9_]*(?:password|passwd|passphrase|pass|pwd|secret|token|signature|access_?key|secret_?key|private_?key|api_?key)["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^"'\s;&,}\]]+))",
      std::regex::icase | std::regex::optimize);
  return re;
}

const std::regex& url_pattern() {
  static const std::regex re(R"((://[^/\s:@]+:)([^@\s/]+)(@))", std::regex::optimize);
  return re;
}

// Whether the text holds a word without which setting_pattern cannot match. The regular
// expression costs milliseconds on a page of text; most lines hold none of these words.
bool may_name_a_secret(std::string_view text) {
  static constexpr std::array<std::string_view, 6> WORDS{"pass",  "pwd",       "secret",
                                                         "token", "signature", "key"};
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(WORDS.begin(), WORDS.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  // url_pattern needs "://" and setting_pattern one of its words: a text without them stays.
  const bool url = text.find("://") != std::string_view::npos;
  const bool secret_words = may_name_a_secret(text);
  if (!url && !secret_words) {
    return std::string(text);
  }
  std::string in =
      url ? std::regex_replace(std::string(text), url_pattern(), "$1***$3") : std::string(text);
  if (!secret_words) {
    return in;
  }
  std::string out;
  out.reserve(in.size());
  auto last = in.cbegin();
  for (std::sregex_iterator it(in.begin(), in.end(), setting_pattern()), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    out += m[1].str();
    char first = *m[2].first;
    if (first == '"' || first == '\'') {
      out += first;
      out += kSecretMask;
      out += first;
    } else {
      out += kSecretMask;
    }
    last = m[0].second;
  }
  out.append(last, in.cend());
  return out;
}

}  // namespace dcf::log
