#include "webserver/framework/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace dcf::webserver::framework {

namespace {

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

}  // namespace dcf::webserver::framework
