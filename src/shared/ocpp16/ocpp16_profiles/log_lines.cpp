/*
 * Splits byte sources into lines and writes output that can be taken back. LineSource::next
 * searches one buffer and calls fill when it holds no complete line; fill gets its bytes from the
 * read override of GzipLines or TextLines. _begin and _end bound the unread bytes, and a returned
 * line points straight into that buffer. AppendedFile counts flushed and buffered bytes apart, so
 * a cut may only need to shorten memory.
 */
#include "ocpp16/ocpp16_profiles/log_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace dcf::ocpp16 {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t WRITE_CHUNK = 256 * 1024;

dcf::OSError os_error(int err, const std::string& path) {
  return dcf::OSError(
      err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

}  // namespace

// Each pass searches again from _begin, because fill moves the bytes and may reallocate the
// buffer: no position or pointer survives it.
bool LineSource::next(std::string_view& line) {
  for (;;) {
    const char* const data = _buffer.data();
    std::size_t pos = _end;
    if (_universal) {
      for (std::size_t i = _begin; i < _end; ++i) {
        if (data[i] == '\n' || data[i] == '\r') {
          pos = i;
          break;
        }
      }
    } else if (const void* hit = std::memchr(data + _begin, '\n', _end - _begin)) {
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    }
    if (pos == _end) {
      if (_at_end) {
        if (_begin == _end) {
          return false;
        }
        line = std::string_view(data + _begin, _end - _begin);
        _begin = _end;
        return true;
      }
      fill();
      continue;
    }
    std::size_t next_begin = pos + 1;
    if (data[pos] == '\r') {
      if (pos + 1 == _end && !_at_end) {
        fill();  // a "\n" may follow in the next piece
        continue;
      }
      if (pos + 1 < _end && data[pos + 1] == '\n') {
        ++next_begin;
      }
      // Overwriting the byte lets the view end in "\n" without a copy: "a\r\nb" gives "a\n", and
      // the next line starts at index 3.
      _buffer[pos] = '\n';
    }
    line = std::string_view(data + _begin, pos + 1 - _begin);
    _begin = next_begin;
    return true;
  }
}

bool LineSource::fill() {
  if (_begin > 0) {
    std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
    _end -= _begin;
    _begin = 0;
  }
  // An unfinished line stays in front of the new bytes, so the buffer grows to hold the longest
  // line.
  if (_buffer.size() - _end < CHUNK) {
    _buffer.resize(_end + CHUNK);
  }
  const std::size_t n = read(_buffer.data() + _end, _buffer.size() - _end);
  if (n == 0) {
    _at_end = true;
    return false;
  }
  _end += n;
  return true;
}

GzipLines::GzipLines(const std::string& path) : LineSource(false), _path(path) {
  // gzopen can fail for lack of memory without setting errno; clearing it first keeps a stale
  // value out of the message.
  errno = 0;
  _file = ::gzopen(path.c_str(), "rb");
  if (_file == nullptr) {
    const int err = errno != 0 ? errno : ENOMEM;
    throw UnreadableLog(os_error(err, path).what());
  }
  ::gzbuffer(_file, 128 * 1024);
}

GzipLines::~GzipLines() {
  if (_file != nullptr) {
    ::gzclose(_file);
  }
}

std::size_t GzipLines::read(char* data, std::size_t size) {
  const int n = ::gzread(_file, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  int err = Z_OK;
  const char* why = ::gzerror(_file, &err);
  if (n < 0 || (n == 0 && err != Z_OK)) {
    // A file cut short ends without an error of gzread; the state tells it.
    throw UnreadableLog(_path + ": " + (err == Z_ERRNO ? std::strerror(errno) : why));
  }
  // zlib passes a file without a gzip header through unchanged, and gzdirect tells so. The test
  // waits for the first bytes read.
  if (n > 0 && !_checked) {
    _checked = true;
    if (::gzdirect(_file) != 0) {
      throw UnreadableLog(_path + ": not a gzip file");
    }
  }
  return static_cast<std::size_t>(n);
}

TextLines::TextLines(const std::string& path) : LineSource(true), _path(path) {
  _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (_fd < 0) {
    throw os_error(errno, path);
  }
}

TextLines::~TextLines() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

std::size_t TextLines::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(_fd, data, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      throw os_error(errno, _path);
    }
  }
}

AppendedFile::AppendedFile(const std::string& path) : _path(path) {
  // O_APPEND matters after cut_back: ftruncate leaves the file offset behind the new end, and a
  // plain write there would leave a gap of zeros.
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (_fd < 0) {
    throw os_error(errno, path);
  }
}

// Bytes still buffered here are dropped; only close() and a full buffer write them.
AppendedFile::~AppendedFile() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

void AppendedFile::append(std::string_view text) {
  _buffer.append(text);
  if (_buffer.size() >= WRITE_CHUNK) {
    flush();
  }
}

void AppendedFile::cut_back(std::size_t mark) {
  // With 100 bytes flushed and 50 buffered, mark 120 keeps 20 buffered bytes, while mark 80 drops
  // the buffer and truncates the file.
  if (mark >= _flushed) {
    _buffer.resize(std::min(_buffer.size(), mark - _flushed));
    return;
  }
  _buffer.clear();
  if (::ftruncate(_fd, static_cast<off_t>(mark)) != 0) {
    throw os_error(errno, _path);
  }
  _flushed = mark;
}

void AppendedFile::flush() {
  std::size_t done = 0;
  while (done < _buffer.size()) {
    const ssize_t n = ::write(_fd, _buffer.data() + done, _buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw os_error(errno, _path);
    }
    done += static_cast<std::size_t>(n);
  }
  _flushed += _buffer.size();
  _buffer.clear();
}

void AppendedFile::close() {
  flush();
  const int fd = _fd;
  // Cleared before the call, so the destructor does not close the descriptor again when this
  // throws.
  _fd = -1;
  if (::close(fd) != 0) {
    throw os_error(errno, _path);
  }
}

}  // namespace dcf::ocpp16
