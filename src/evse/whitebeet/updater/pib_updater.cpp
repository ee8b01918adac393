#include "src/evse/whitebeet/updater/pib_updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log_handler.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

namespace fs = std::filesystem;

// The name's suffix is the text from its last dot, when that dot is neither its first nor its
// last character.
bool has_pib_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != name.size() &&
         name.substr(dot) == ".pib";
}

Bytes read_whole_file(const std::string& path) {
  const auto fail = [&path](int err) {
    return dcf::OSError(err,
                        fmt::format("PIB file {} cannot be read: {}", path, std::strerror(err)));
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                       &std::fclose);
  if (!file) {
    throw fail(errno);
  }
  Bytes data;
  std::uint8_t buffer[8192];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    data.insert(data.end(), buffer, buffer + got);
  }
  if (std::ferror(file.get())) {
    throw fail(errno);
  }
  return data;
}

}  // namespace

PIBUpdater::PIBUpdater(Whitebeet& whitebeet, Settings settings)
    : _wb(whitebeet),
      _logger(log::LogHandler::instance().get_logger("PIBUpdater")),
      _settings(std::move(settings)),
      _pib_file_path(_get_pib_filename()) {}

std::optional<std::string> PIBUpdater::_get_pib_filename() {
  const std::string home =
      _settings.home_dir ? *_settings.home_dir : utils::get_constant("home_dir").get<std::string>();
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(home)) {
    std::error_code ignored;  // a dangling link is no regular file
    const std::string name = entry.path().filename().string();
    if (has_pib_suffix(name) && entry.is_regular_file(ignored)) {
      names.push_back(name);
    }
  }
  if (names.empty()) {
    return std::nullopt;
  }
  // The listing's order differs from one file system (and one start) to the next.
  std::sort(names.begin(), names.end());
  const std::string path = (fs::path(home) / names.front()).string();
  _logger.info("PIB file: " + path);
  if (names.size() > 1) {
    std::string others;
    for (std::size_t i = 1; i < names.size(); ++i) {
      others += (i > 1 ? ", " : "") + (fs::path(home) / names[i]).string();
    }
    _logger.warning("Further PIB files ignored: " + others);
  }
  return path;
}

bool PIBUpdater::pib_update() {
  _logger.critical("Checking PIB ...");
  bool changes = false;
  if (!_pib_file_path) {
    _logger.warning("PIB file not found. Skipping update.");
    return false;
  }
  const Bytes pib_data = read_whole_file(*_pib_file_path);
  if (pib_data.size() < MIN_FILE_SIZE) {
    _logger.error(fmt::format("PIB file {} is too short: {} bytes, {} needed. Skipping update.",
                              *_pib_file_path, pib_data.size(), MIN_FILE_SIZE));
    return false;
  }
  for (const Region& region : _frames) {
    const Bytes wb_chunk = _wb.read_pib(region.address, region.length);
    const ByteView file_chunk =
        ByteView(pib_data).subspan(_pib_offset + static_cast<std::size_t>(region.address),
                                   static_cast<std::size_t>(region.length));
    if (!std::equal(wb_chunk.begin(), wb_chunk.end(), file_chunk.begin(), file_chunk.end())) {
      _logger.warning(fmt::format("Updating PIB. Address: {:#x}, bytes: {}", region.address,
                                  file_chunk.size()));
      _wb.write_pib(region.address, file_chunk);
      changes = true;
    }
  }
  _logger.critical("PIB data on WhiteBeet is up to date.");
  return changes;
}

}  // namespace dcf::evse::whitebeet
