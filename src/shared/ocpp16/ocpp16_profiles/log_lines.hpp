#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "toolbox/errors.hpp"

// Reading log files line by line and writing an extract, for the diagnostics job: a file is never
// read whole into memory.
namespace dcf::ocpp16 {

// A file that cannot be read as what it should be (a damaged archive, a file of another kind).
class UnreadableLog : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// The lines of one source, each a view into a buffer that stays valid until the next call.
class LineSource {
 public:
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;
  virtual ~LineSource() = default;

  // The next line with its line end (the last one may have none); false at the end.
  bool next(std::string_view& line);

 protected:
  // `universal`: "\r", "\n" and "\r\n" each end a line and are given as "\n"; otherwise only
  // "\n" ends a line and lines are given as they are.
  explicit LineSource(bool universal) : _universal(universal) {}
  // Reads up to `size` bytes; 0 at the end. Throws on an error.
  virtual std::size_t read(char* data, std::size_t size) = 0;

 private:
  // Moves the unread bytes to the front and reads more behind them; false at the end.
  bool fill();

  const bool _universal;
  std::string _buffer;
  std::size_t _begin = 0;  // first unread byte
  std::size_t _end = 0;    // end of the bytes read
  bool _at_end = false;
};

// The lines of a gzip archive, as bytes: only "\n" ends a line. Throws UnreadableLog when the
// file cannot be opened, is no gzip file, or is damaged.
class GzipLines : public LineSource {
 public:
  explicit GzipLines(const std::string& path);
  ~GzipLines() override;

 private:
  std::size_t read(char* data, std::size_t size) override;

  const std::string _path;
  gzFile _file = nullptr;
  bool _checked = false;  // whether the first bytes were found compressed
};

// The lines of a text file, any line end given as "\n". Throws dcf::OSError when the file cannot
// be opened or read.
class TextLines : public LineSource {
 public:
  explicit TextLines(const std::string& path);
  ~TextLines() override;

 private:
  std::size_t read(char* data, std::size_t size) override;

  const std::string _path;
  int _fd = -1;
};

// A file written from its start, buffered, that can be cut back to an earlier size.
class AppendedFile {
 public:
  // Creates the file, or empties it.
  explicit AppendedFile(const std::string& path);
  ~AppendedFile();
  AppendedFile(const AppendedFile&) = delete;
  AppendedFile& operator=(const AppendedFile&) = delete;

  void append(std::string_view text);
  // The size written so far.
  std::size_t size() const { return _flushed + _buffer.size(); }
  // Cuts what was written after `mark` (an earlier size()).
  void cut_back(std::size_t mark);
  // Writes what is buffered and closes the file; throws dcf::OSError when that fails.
  void close();

 private:
  void flush();

  const std::string _path;
  int _fd = -1;
  std::string _buffer;
  std::size_t _flushed = 0;
};

}  // namespace dcf::ocpp16
