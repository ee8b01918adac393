#include "rfid/rfidtag.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::rfid {
namespace {

using namespace std::chrono;
using toolbox::Json;

constexpr std::string_view FIELDS[] = {"tag_id", "tag_name", "reg_timestamp"};

// Exactly `n` digits at `pos`, or -1.
int digits(std::string_view text, size_t pos, size_t n) {
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<std::string> optional_text(const Json& data, std::string_view name) {
  const auto it = data.find(name);
  if (it == data.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_string()) {
    throw TypeError("RfidTag member '" + std::string(name) + "' must be text, not " +
                    toolbox::py_repr(*it));
  }
  return it->get<std::string>();
}

}  // namespace

std::string checked_tag_id(std::string_view tag_id) {
  const size_t n = tag_id.size();
  const bool valid =
      (n == 8 || n == 14 || n == 20) &&
      std::all_of(tag_id.begin(), tag_id.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
  if (!valid) {
    // A long text is named by its length only: the error goes back to the caller and the log.
    const std::string shown =
        n <= 40 ? toolbox::py_repr_str(tag_id) : "of " + std::to_string(n) + " characters";
    throw ValueError("Invalid RFID tag id " + shown +
                     ": a card id is 8, 14 or 20 hexadecimal digits");
  }
  return stored_tag_id(tag_id);
}

std::string stored_tag_id(std::string_view tag_id) {
  std::string lower(tag_id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(uint8_t(c))); });
  return lower;
}

std::string format_reg_time(const toolbox::DateTime& time) {
  const auto day = floor<days>(time.clock);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{floor<seconds>(time.clock - day)};
  char buf[32];
  const int n = std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()),
                              unsigned(ymd.month()), unsigned(ymd.day()), int(tod.hours().count()),
                              int(tod.minutes().count()), int(tod.seconds().count()));
  return std::string(buf, static_cast<size_t>(n));
}

toolbox::DateTime parse_reg_time(std::string_view text) {
  const auto refuse = [&] {
    return ValueError("time data " + toolbox::py_repr_str(text) + " does not match format '" +
                      std::string(RfidTag::DATETIME_FMT) + "'");
  };
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    throw refuse();
  }
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  const year_month_day ymd{year{y}, month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (y < 1 || mo < 0 || d < 0 || !ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59) {
    throw refuse();
  }
  return {local_days{ymd} + hours{h} + minutes{mi} + seconds{s}, std::nullopt};
}

Json RfidTag::to_dict() const {
  Json out = Json::object();
  out["tag_id"] = tag_id;
  out["tag_name"] = tag_name ? Json(*tag_name) : Json(nullptr);
  out["reg_timestamp"] = reg_timestamp ? Json(format_reg_time(*reg_timestamp)) : Json(nullptr);
  return out;
}

RfidTag RfidTag::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw TypeError("RfidTag needs a mapping, not " + toolbox::py_repr(data));
  }
  for (const auto& [name, value] : data.items()) {
    if (std::find(std::begin(FIELDS), std::end(FIELDS), name) == std::end(FIELDS)) {
      throw TypeError("RfidTag has no member '" + name + "'");
    }
  }
  std::optional<std::string> id = optional_text(data, "tag_id");
  if (!id) {
    throw TypeError("RfidTag member 'tag_id' is missing");
  }
  std::optional<toolbox::DateTime> time;
  if (std::optional<std::string> text = optional_text(data, "reg_timestamp");
      text && !text->empty()) {
    time = parse_reg_time(*text);
  }
  return RfidTag(std::move(*id), optional_text(data, "tag_name"), std::move(time));
}

void RfidTag::append_repr(std::string& out) const {
  out += "RfidTag(tag_id=";
  toolbox::append_py_repr_str(out, tag_id);
  out += ", tag_name=";
  if (tag_name) {
    toolbox::append_py_repr_str(out, *tag_name);
  } else {
    out += "None";
  }
  out += ", reg_timestamp=";
  out += reg_timestamp ? toolbox::isoformat(*reg_timestamp, ' ') : std::string("None");
  out += ')';
}

std::string RfidTag::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

}  // namespace dcf::rfid
