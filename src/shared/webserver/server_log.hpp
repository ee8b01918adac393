#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "log/handlers.hpp"

namespace dcf::webserver {

// Writes each line (the message alone unless a formatter is set) to a file, and moves the file
// aside before a line would make it larger than `max_bytes`: the file becomes "<file>.1", an
// older "<file>.1" becomes "<file>.2", and so on up to `backup_count` old files. A limit of 0
// never rotates. The file is opened when the outlet is made.
class RotatingFileHandler : public log::FormattingHandler {
 public:
  RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count);
  ~RotatingFileHandler() override;

  const std::string& path() const { return _path; }

 protected:
  void emit(const log::LogRecord& record) override;

 private:
  void open();
  void rotate();

  const std::string _path;
  const std::uint64_t _max_bytes;
  const int _backup_count;
  std::FILE* _file = nullptr;  // guarded by the outlet's lock
  std::uint64_t _size = 0;
};

}  // namespace dcf::webserver
