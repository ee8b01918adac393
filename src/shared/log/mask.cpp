#include "log/mask.hpp"

#include <regex>

namespace dcf::log {
namespace {

const std::regex& setting_pattern() {
  static const std::regex re(
      R"(([A-Za-z0-9_]*(?:password|passwd|passphrase|pass|pwd|secret|token|signature|shared_?access_?key|access_?key|secret_?key|private_?key|api_?key)["']?\s*[=:]\s*["']?)([^"'\s;&,}\]]+))",
      std::regex::icase | std::regex::optimize);
  return re;
}

const std::regex& url_pattern() {
  static const std::regex re(R"((://[^/\s:@]+:)([^@\s/]+)(@))", std::regex::optimize);
  return re;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out = std::regex_replace(std::string(text), url_pattern(), "$1***$3");
  return std::regex_replace(out, setting_pattern(), "$1***");
}

}  // namespace dcf::log
