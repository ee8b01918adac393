#include "webserver/framework/files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace dcf::webserver::framework {
namespace {

bool safe_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") {
    return false;
  }
  for (const char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> file_below(const std::filesystem::path& root,
                                                std::string_view name) {
  if (name.empty() || name.front() == '/') {
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!safe_part(part)) {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) {
    return std::nullopt;
  }
  const std::filesystem::path target = std::filesystem::canonical(base / std::string(name), ec);
  if (ec || !std::filesystem::is_regular_file(target, ec)) {
    return std::nullopt;
  }
  // Below the root once every link is followed.
  const auto [root_end, target_it] =
      std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (root_end != base.end() || target_it == target.end()) {
    return std::nullopt;
  }
  return target;
}

}  // namespace dcf::webserver::framework
