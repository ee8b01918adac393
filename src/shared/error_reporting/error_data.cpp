#include "error_reporting/error_data.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/misc/datetime.hpp"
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
  return toolbox::isoformat(
      toolbox::DateTime{local_time<microseconds>{(instant + offset).time_since_epoch()},
                        toolbox::FixedZone{offset, ""}});
}

Timestamp Timestamp::fromisoformat(std::string_view text) {
  // Only YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]+HH:MM: the letter T, the seconds and an offset of
  // whole minutes are required.
  const size_t n = text.size();
  if (n < 25 || text[10] != 'T' || text[16] != ':' || (text[n - 6] != '+' && text[n - 6] != '-')) {
    bad_time(text);
  }
  const std::optional<toolbox::DateTime> read = toolbox::fromisoformat(text);
  if (!read || !read->zone) {
    bad_time(text);
  }
  const auto offset = duration_cast<minutes>(read->zone->offset);
  return {sys_time<microseconds>{read->clock.time_since_epoch()} - offset, offset};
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
