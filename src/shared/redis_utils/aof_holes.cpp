#include "redis_utils/aof_holes.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "toolbox/errors.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::redis_utils {
namespace {

constexpr std::string_view MANIFEST = "appendonly.aof.manifest";

// What lies at an offset where a command should begin.
enum class Parsed { whole, torn, malformed };
struct Command {
  Parsed parsed = Parsed::malformed;
  std::size_t end = 0;    // after the command, when whole
  std::string_view name;  // its first word, when whole
};

// The number of "<sign><digits>\r\n" at `at` and the offset after it; torn when the text ends
// before its line does.
Parsed header(std::string_view text, std::size_t at, char sign, long long& value,
              std::size_t& next) {
  if (at >= text.size()) {
    return Parsed::torn;
  }
  if (text[at] != sign) {
    return Parsed::malformed;
  }
  const std::size_t end = text.find("\r\n", at + 1);
  if (end == std::string_view::npos) {
    const std::size_t digits = text.find_first_not_of("0123456789", at + 1);
    const bool open =
        digits == std::string_view::npos || (digits + 1 == text.size() && text[digits] == '\r');
    return open ? Parsed::torn : Parsed::malformed;
  }
  const char* first = text.data() + at + 1;
  const char* last = text.data() + end;
  const auto [stop, error] = std::from_chars(first, last, value);
  if (error != std::errc() || stop != last || value < 0) {
    return Parsed::malformed;
  }
  next = end + 2;
  return Parsed::whole;
}

Command command_at(std::string_view text, std::size_t at) {
  Command command;
  long long count = 0;
  std::size_t next = 0;
  if (const Parsed p = header(text, at, '*', count, next); p != Parsed::whole) {
    command.parsed = p;
    return command;
  }
  for (long long i = 0; i < count; ++i) {
    long long length = 0;
    if (const Parsed p = header(text, next, '$', length, next); p != Parsed::whole) {
      command.parsed = p;
      return command;
    }
    const std::size_t left = text.size() - next;
    if (static_cast<unsigned long long>(length) > left) {
      command.parsed = Parsed::torn;
      return command;
    }
    const std::size_t value = next;
    next += static_cast<std::size_t>(length);
    const std::string_view ending = text.substr(next, 2);
    if (ending != "\r\n") {
      command.parsed =
          std::string_view("\r\n").starts_with(ending) ? Parsed::torn : Parsed::malformed;
      return command;
    }
    if (i == 0) {
      command.name = text.substr(value, static_cast<std::size_t>(length));
    }
    next += 2;
  }
  command.parsed = Parsed::whole;
  command.end = next;
  return command;
}

bool is_named(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() &&
         std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                           file.string() + "'");
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    throw OSError(EIO, "Could not read '" + file.string() + "'");
  }
  return std::move(out).str();
}

// The incremental files the manifest names: lines "file <name> seq <n> type i".
std::vector<std::string> incremental_files(const std::string& manifest) {
  std::vector<std::string> names;
  std::istringstream lines(manifest);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    std::string name;
    std::string type;
    std::string word;
    while (words >> key) {
      if (!(words >> word)) {
        break;
      }
      if (key == "file") {
        name = word;
      } else if (key == "type") {
        type = word;
      }
    }
    // A name with a path in it is not one the server wrote: nothing outside the folder is mended.
    if (type == "i" && !name.empty() && name.find('/') == std::string::npos && name != "." &&
        name != "..") {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::string without_holes(std::string_view text, std::vector<AofHole>& holes) {
  std::string mended;
  mended.reserve(text.size());
  // The transaction begun and not yet ended: where it began, in the text and in `mended`.
  bool open = false;
  std::size_t open_at = 0;
  std::size_t open_kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '#') {  // an annotation line
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) {
        break;
      }
      mended.append(text.substr(at, end + 1 - at));
      at = end + 1;
      continue;
    }
    // Zeros may belong to a value: the text is cut at them only for a command that is not whole.
    Command command = command_at(text, at);
    const std::size_t zero =
        command.parsed == Parsed::whole ? std::string_view::npos : text.find('\0', at);
    if (zero != std::string_view::npos) {
      command = command_at(text.substr(0, zero), at);
    }
    if (command.parsed == Parsed::whole) {
      if (is_named(command.name, "MULTI")) {
        open = true;
        open_at = at;
        open_kept = mended.size();
      } else if (is_named(command.name, "EXEC") || is_named(command.name, "DISCARD")) {
        open = false;
      }
      mended.append(text.substr(at, command.end - at));
      at = command.end;
      continue;
    }
    // A cut write: zeros where a command begins, or a command torn off by them, and then the
    // next command (or the end). A transaction it tore is dropped whole: half of it would be
    // applied.
    if (command.parsed != Parsed::torn || zero == std::string_view::npos) {
      break;
    }
    const std::size_t after = std::min(text.find_first_not_of('\0', zero), text.size());
    if (after < text.size() && text[after] != '*') {
      break;
    }
    std::size_t from = at;
    if (open) {
      from = open_at;
      mended.resize(open_kept);
    }
    open = false;
    holes.push_back({from, after - from});
    at = after;
  }
  mended.append(text.substr(at));
  return mended;
}

std::vector<MendedFile> mend_aof_holes(const std::filesystem::path& folder) {
  std::vector<MendedFile> mended;
  std::error_code missing;
  if (!std::filesystem::exists(folder / MANIFEST, missing)) {
    return mended;
  }
  for (const std::string& name : incremental_files(read_whole(folder / MANIFEST))) {
    const std::filesystem::path file = folder / name;
    if (!std::filesystem::exists(file, missing)) {
      continue;  // the server reports a missing file itself
    }
    const std::string text = read_whole(file);
    MendedFile result{file, {}};
    std::string whole = without_holes(text, result.holes);
    if (result.holes.empty()) {
      continue;
    }
    toolbox::atomic_write(file, whole,
                          {.mode = std::nullopt, .new_mode = 0644, .keep_owner = true});
    mended.push_back(std::move(result));
  }
  return mended;
}

}  // namespace dcf::redis_utils
