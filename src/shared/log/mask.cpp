#include "log/mask.hpp"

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

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string in = std::regex_replace(std::string(text), url_pattern(), "$1***$3");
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
