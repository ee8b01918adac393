#include "webserver/framework/compression.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "toolbox/errors.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::framework {

namespace {

// What one read of the file and one write of the compressed stream take.
constexpr std::size_t kFileStep = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  const int err = errno;
  throw dcf::OSError(
      err, "gzip: " + what + ": [Errno " + std::to_string(err) + "] " + std::strerror(err));
}

// A file of `folder` open for reading and writing that has no name: O_TMPFILE, or a named one
// removed at once where the file system has none.
int unnamed_file(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  std::string path = (folder / "gzip-XXXXXX").string();
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) {
    ::unlink(path.c_str());
  }
  return named;
}

void write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fail("cannot write the compressed answer");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Closes the descriptor and ends the compressor unless released.
struct Held {
  int fd = -1;
  z_stream* stream = nullptr;
  ~Held() {
    if (stream != nullptr) {
      deflateEnd(stream);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The weight "q=..." among an entry's parameters; 1 without one, 0 for one that does not read.
double weight_of(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    const std::string_view parameter = trimmed(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !same_letters(trimmed(parameter.substr(0, equals)), "q")) {
      continue;
    }
    const std::string value(trimmed(parameter.substr(equals + 1)));
    try {
      std::size_t used = 0;
      const double q = std::stod(value, &used);
      return used == value.size() ? q : 0.0;
    } catch (const std::exception&) {
      return 0.0;
    }
  }
  return 1.0;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<double> gzip;
  std::optional<double> any;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semicolon = entry.find(';');
    const std::string_view coding = trimmed(entry.substr(0, semicolon));
    const double weight =
        semicolon == std::string_view::npos ? 1.0 : weight_of(entry.substr(semicolon + 1));
    if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip")) {
      gzip = std::max(gzip.value_or(0.0), weight);
    } else if (coding == "*") {
      any = weight;
    }
  }
  return gzip ? *gzip > 0 : any.value_or(0.0) > 0;
}

bool worth_compressing(std::string_view content_type, std::size_t size) {
  if (size < MIN_COMPRESSED_SIZE) {
    return false;
  }
  std::string type(trimmed(content_type.substr(0, content_type.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type.rfind("text/", 0) == 0) {
    return type != "text/event-stream";
  }
  return type == "application/json" || type == "application/javascript" ||
         type == "application/xml" || type == "application/xhtml+xml" || type == "image/svg+xml";
}

std::string gzip_fast(std::string_view body) {
  z_stream stream{};
  // 15 window bits, plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("gzip: the compressor did not finish");
  }
  out.resize(written);
  return out;
}

std::shared_ptr<OpenFile> gzip_file_fast(const OpenFile& file,
                                         const std::filesystem::path& folder) {
  Held held;
  held.fd = unnamed_file(folder);
  if (held.fd < 0) {
    fail("cannot make a temporary file in " + folder.string());
  }
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start the compressor");
  }
  held.stream = &stream;
  std::vector<unsigned char> in(kFileStep);
  std::vector<unsigned char> out(kFileStep);
  // The bytes the file had when it was opened (a log grows meanwhile), read from the start
  // whatever the descriptor's own position.
  std::size_t offset = 0;
  for (bool end = false; !end;) {
    const std::size_t want = std::min(in.size(), file.size() - offset);
    const ssize_t n =
        want == 0 ? 0 : ::pread(file.fd(), in.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail("cannot read the answer's file");
    }
    offset += static_cast<std::size_t>(n);
    end = n == 0;
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(n);
    int result = Z_OK;
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      result = deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) {
        throw std::runtime_error("gzip: the compressor failed");
      }
      write_all(held.fd, out.data(), out.size() - stream.avail_out);
    } while (stream.avail_out == 0 || (end && result != Z_STREAM_END));
  }
  const int fd = held.fd;
  held.fd = -1;
  return OpenFile::adopt(fd);
}

}  // namespace dcf::webserver::framework
