/*
 * Turns what happens on a connection into JSON lines and reads Authorization headers. The two
 * shorthands, message and sent, build a small field object and pass it to write, which adds the
 * time, connection number and event name and puts the line in the file. The header functions at
 * the end share no state with Record; they use the base64 decoder above, one for the user name and
 * one for the whole decoded text.
 */
#include "sim/central_system/record.hpp"

#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dcf::sim::central_system {
namespace {

// Counts from an arbitrary start and doesn't jump when the wall clock is set, so the difference of
// two record times is a true duration, but a time alone is no date.
double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Read as unsigned char, so that a byte from 0x80 up gives a table index of 8 to 15 and not a
  // negative one.
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// Standard base64 without line breaks; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == '=') {
      ++padding;
      continue;
    } else {
      return std::nullopt;
    }
    if (padding > 0) {
      return std::nullopt;  // data after padding
    }
    // Each character adds six bits, and a byte leaves as soon as eight are there: "YTpi" gives 24,
    // 19, 41, 34 and so "a:b", with 4, 2 and 0 bits left over after each byte. Old high bits drop
    // out of the unsigned buffer harmlessly, as just the lowest bits are read.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Padding counts towards the length, so "YQ==" passes and "YQ" doesn't. Empty text passes and
  // decodes to an empty string.
  if (text.size() % 4 != 0 || padding > 2) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Record::Record(const std::string& path) : _path(path), _file(std::fopen(path.c_str(), "we")) {
  // After this throw the destructor doesn't run, so fclose gets an open file.
  if (_file == nullptr) {
    throw std::runtime_error("cannot write the record " + path + ": " + std::strerror(errno));
  }
}

Record::~Record() {
  std::fclose(_file);
}

void Record::write(int connection, std::string_view event, const Json& fields) {
  Json line = Json::object();
  line["t"] = monotonic_seconds();
  line["conn"] = connection;
  line["event"] = event;
  // Added last, so a field named like one of the three above replaces it.
  for (const auto& [key, value] : fields.items()) {
    line[key] = value;
  }
  std::string text = toolbox::dump_json(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), _file);
  std::fflush(_file);
}

void Record::message(int connection, bool incoming, std::string_view text, bool binary) {
  Json fields = Json::object();
  if (binary) {
    fields["binary"] = hex(text);
  } else {
    fields["text"] = text;
  }
  write(connection, incoming ? "in" : "out", fields);
}

void Record::sent(int connection, std::string_view text, bool delivered) {
  Json fields = Json::object();
  fields["text"] = text;
  fields["delivered"] = delivered;
  write(connection, "out", fields);
}

Json describe_authorization(std::string_view value) {
  const auto blank = value.find(' ');
  const std::string_view scheme = value.substr(0, blank);
  Json description = Json::object();
  description["scheme"] = scheme;
  if (blank == std::string_view::npos) {
    return description;
  }
  std::string_view credentials = value.substr(blank + 1);
  while (!credentials.empty() && credentials.front() == ' ') {
    credentials.remove_prefix(1);
  }
  // The length is compared first because strncasecmp would otherwise read past a shorter scheme.
  if (scheme.size() == 5 && ::strncasecmp(scheme.data(), "basic", 5) == 0) {
    const std::optional<std::string> decoded = decode_base64(credentials);
    if (decoded && decoded->find(':') != std::string::npos) {
      // The name ends at the first colon, as a password may hold more of them: "a:b:c" gives "a".
      description["user"] = decoded->substr(0, decoded->find(':'));
    } else {
      description["user"] = nullptr;  // not user:password in base64
    }
  }
  return description;
}

std::optional<std::string> basic_credentials(std::string_view value) {
  const auto blank = value.find(' ');
  if (blank == std::string_view::npos || blank != 5 ||
      ::strncasecmp(value.data(), "basic", 5) != 0) {
    return std::nullopt;
  }
  std::string_view credentials = value.substr(blank + 1);
  while (!credentials.empty() && credentials.front() == ' ') {
    credentials.remove_prefix(1);
  }
  return decode_base64(credentials);
}

}  // namespace dcf::sim::central_system
