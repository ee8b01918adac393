#include "error_reporting/error_data.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::error_reporting {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> FIELDS = {"uuid",
                                                    "code",
                                                    "error_reported",
                                                    "resolution_reported",
                                                    "creation_timestamp",
                                                    "resolution_timestamp",
                                                    "message"};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The unsigned decimal number of text[pos, pos + n), or -1 when a character is no digit.
int digits(std::string_view text, size_t pos, size_t n) {
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

[[noreturn]] void bad_time(std::string_view text) {
  throw ValueError("Invalid isoformat string: '" + std::string(text) + "'");
}

const Json* find(const Json& data, std::string_view name) {
  auto it = data.find(name);
  return it == data.end() ? nullptr : &*it;
}

bool read_flag(const Json& data, std::string_view name) {
  const Json* entry = find(data, name);
  if (entry == nullptr) {
    throw KeyError(std::string(name));
  }
  const Json value = entry->is_string()
                         ? toolbox::convert_str_to_type(entry->get_ref<const std::string&>())
                         : *entry;
  if (!value.is_boolean()) {
    throw ValueError("'" + std::string(name) + "' must be true or false, not " +
                     toolbox::py_repr(*entry));
  }
  return value.get<bool>();
}

std::optional<Timestamp> read_time(const Json& data, std::string_view name) {
  const Json* entry = find(data, name);
  if (entry == nullptr || entry->is_null()) {
    return std::nullopt;
  }
  if (!entry->is_string()) {
    throw TypeError("'" + std::string(name) + "' must be text, not " + toolbox::py_repr(*entry));
  }
  const std::string& text = entry->get_ref<const std::string&>();
  if (text.empty()) {
    return std::nullopt;
  }
  return Timestamp::fromisoformat(text);
}

// A text entry; a value that the store codec decoded (a message "42") is given its text back.
std::string read_text(const Json& data, std::string_view name) {
  const Json* entry = find(data, name);
  if (entry == nullptr) {
    throw TypeError("ErrorData is missing the field '" + std::string(name) + "'");
  }
  return entry->is_string() ? entry->get<std::string>() : toolbox::convert_type_to_str(*entry);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  const auto index = static_cast<size_t>(code) - 1;
  if (index >= ERROR_CODE_NAMES.size()) {
    throw ValueError(std::to_string(static_cast<int>(code)) + " is not a valid ErrorCode");
  }
  return ERROR_CODE_NAMES[index];
}

std::string error_code_str(ErrorCode code) {
  const auto index = static_cast<size_t>(code) - 1;
  if (index >= ERROR_CODE_NAMES.size()) {
    return std::to_string(static_cast<int>(code));
  }
  return "ErrorCode." + std::string(ERROR_CODE_NAMES[index]);
}

ErrorCode error_code_from_name(std::string_view name) {
  for (size_t i = 0; i < ERROR_CODE_NAMES.size(); ++i) {
    if (ERROR_CODE_NAMES[i] == name) {
      return static_cast<ErrorCode>(i + 1);
    }
  }
  throw KeyError(std::string(name));
}

// ---------------------------------------------------------------- Timestamp

Timestamp Timestamp::now_utc() {
  return {floor<microseconds>(platform::clock().system_now()), minutes{0}};
}

std::string Timestamp::isoformat() const {
  const auto local = instant + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{local - day};
  const auto off = offset.count();
  const char sign = off < 0 ? '-' : '+';
  const auto off_abs = std::abs(off);

  char buf[48];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                        int(tod.minutes().count()), int(tod.seconds().count()));
  if (tod.subseconds().count() != 0) {
    n += std::snprintf(buf + n, sizeof(buf) - n, ".%06d", int(tod.subseconds().count()));
  }
  n += std::snprintf(buf + n, sizeof(buf) - n, "%c%02d:%02d", sign, int(off_abs / 60),
                     int(off_abs % 60));
  return std::string(buf, static_cast<size_t>(n));
}

Timestamp Timestamp::fromisoformat(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters; then [.fff|.ffffff] and +HH:MM.
  if (text.size() < 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    bad_time(text);
  }
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  size_t pos = 19;
  int us = 0;
  if (text[pos] == '.') {
    size_t n = 0;
    while (pos + 1 + n < text.size() && is_digit(text[pos + 1 + n])) {
      ++n;
    }
    if (n != 3 && n != 6) {
      bad_time(text);
    }
    us = digits(text, pos + 1, n) * (n == 3 ? 1000 : 1);
    pos += 1 + n;
  }
  if (text.size() != pos + 6 || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':') {
    bad_time(text);
  }
  const int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
  const year_month_day ymd{year{y}, month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (y < 1 || mo < 0 || d < 0 || !ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59 || oh < 0 || oh > 23 || om < 0 || om > 59) {
    bad_time(text);
  }
  const minutes offset{(text[pos] == '-' ? -1 : 1) * (oh * 60 + om)};
  const local_time<microseconds> local =
      local_days{ymd} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
  return {sys_time<microseconds>{local.time_since_epoch()} - offset, offset};
}

// ---------------------------------------------------------------- ErrorData

ErrorData::ErrorData(std::string uuid_, ErrorCode code_, std::string message_)
    : uuid(std::move(uuid_)),
      code(code_),
      message(std::move(message_)),
      creation_timestamp(Timestamp::now_utc()) {}

Json ErrorData::to_dict() const {
  if (!creation_timestamp) {
    throw ValueError("ErrorData " + uuid + " has no creation time");
  }
  Json out = Json::object();
  out["uuid"] = uuid;
  out["code"] = error_code_name(code);
  out["error_reported"] = toolbox::convert_type_to_str(error_reported);
  out["resolution_reported"] = toolbox::convert_type_to_str(resolution_reported);
  out["creation_timestamp"] = creation_timestamp->isoformat();
  out["resolution_timestamp"] = resolution_timestamp ? resolution_timestamp->isoformat() : "";
  out["message"] = message;
  return out;
}

ErrorData ErrorData::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw TypeError("ErrorData needs a mapping, not " + toolbox::py_repr(data));
  }
  ErrorData out;
  const Json* code = find(data, "code");
  if (code == nullptr) {
    throw KeyError("code");
  }
  if (!code->is_string()) {
    throw KeyError(toolbox::py_str(*code));
  }
  out.code = error_code_from_name(code->get_ref<const std::string&>());
  out.error_reported = read_flag(data, "error_reported");
  out.resolution_reported = read_flag(data, "resolution_reported");
  out.creation_timestamp = read_time(data, "creation_timestamp");
  out.resolution_timestamp = read_time(data, "resolution_timestamp");
  for (const auto& [name, value] : data.items()) {
    if (std::find(FIELDS.begin(), FIELDS.end(), name) == FIELDS.end()) {
      throw TypeError("ErrorData has no field '" + name + "'");
    }
  }
  out.uuid = read_text(data, "uuid");
  out.message = read_text(data, "message");
  return out;
}

void ErrorData::resolve() {
  resolution_timestamp = Timestamp::now_utc();
}

std::string ErrorData::repr() const {
  const auto time_repr = [](const std::optional<Timestamp>& t) {
    return t ? t->isoformat() : std::string("None");
  };
  std::string out = "ErrorData(uuid=";
  toolbox::append_py_repr_str(out, uuid);
  out += ", code=";
  out += error_code_str(code);
  out += ", message=";
  toolbox::append_py_repr_str(out, message);
  out += ", creation_timestamp=" + time_repr(creation_timestamp);
  out += ", resolution_timestamp=" + time_repr(resolution_timestamp);
  out += error_reported ? ", error_reported=True" : ", error_reported=False";
  out += resolution_reported ? ", resolution_reported=True)" : ", resolution_reported=False)";
  return out;
}

}  // namespace dcf::error_reporting
