#include "webserver/server_log.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "toolbox/errors.hpp"

namespace dcf::webserver {

RotatingFileHandler::RotatingFileHandler(std::string path, std::uint64_t max_bytes,
                                         int backup_count)
    : _path(std::move(path)), _max_bytes(max_bytes), _backup_count(backup_count) {
  open();
  if (_file == nullptr) {
    const int err = errno;
    throw dcf::OSError(
        err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + _path + "'");
  }
}

RotatingFileHandler::~RotatingFileHandler() {
  if (_file != nullptr) {
    std::fclose(_file);
  }
}

void RotatingFileHandler::open() {
  _file = std::fopen(_path.c_str(), "ae");
  _size = 0;
  if (_file != nullptr) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(_path, ec);
    _size = ec ? 0 : size;
  }
}

void RotatingFileHandler::rotate() {
  if (_file != nullptr) {
    std::fclose(_file);
    _file = nullptr;
  }
  std::error_code ec;
  if (_backup_count > 0) {
    for (int i = _backup_count - 1; i >= 1; --i) {
      const std::string from = _path + "." + std::to_string(i);
      if (std::filesystem::exists(from, ec)) {
        std::filesystem::rename(from, _path + "." + std::to_string(i + 1), ec);
      }
    }
    std::filesystem::rename(_path, _path + ".1", ec);
  } else {
    std::filesystem::resize_file(_path, 0, ec);
  }
  open();
}

void RotatingFileHandler::emit(const log::LogRecord& record) {
  std::string line;
  format(record, line);
  line.push_back('\n');
  if (_max_bytes > 0 && _size > 0 && _size + line.size() > _max_bytes) {
    rotate();
  }
  if (_file == nullptr) {
    open();
    if (_file == nullptr) {
      return;
    }
  }
  std::fwrite(line.data(), 1, line.size(), _file);
  std::fflush(_file);
  _size += line.size();
}

}  // namespace dcf::webserver
