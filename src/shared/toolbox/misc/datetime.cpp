#include "toolbox/misc/datetime.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "toolbox/errors.hpp"

namespace dcf::toolbox {
namespace {

using namespace std::chrono;

constexpr const char* NO_FORMAT = "no valid date format found";

// What a reader took from the text: the clock reading and, when given, the offset.
struct Reading {
  local_time<Micros> clock;
  std::optional<Micros> offset;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the text; every read either consumes what it matched or nothing.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : _text(text) {}

  bool at_end() const { return _pos == _text.size(); }
  size_t pos() const { return _pos; }
  std::string_view rest() const { return _text.substr(_pos); }

  bool take(char c) {
    if (_pos < _text.size() && _text[_pos] == c) {
      ++_pos;
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  std::optional<int> digits(size_t n) {
    if (_text.size() - _pos < n) {
      return std::nullopt;
    }
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = _text[_pos + i];
      if (!is_digit(c)) {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    _pos += n;
    return value;
  }
  // One or more digits (none taken when there is none).
  std::string_view digit_run() {
    size_t start = _pos;
    while (_pos < _text.size() && is_digit(_text[_pos])) {
      ++_pos;
    }
    return _text.substr(start, _pos - start);
  }
  void skip(size_t n) { _pos = std::min(_pos + n, _text.size()); }
  void reset(size_t pos) { _pos = pos; }

 private:
  std::string_view _text;
  size_t _pos = 0;
};

// The bytes that one UTF-8 character starting with `lead` takes.
size_t char_length(unsigned char lead) {
  if (lead >= 0xf0) {
    return 4;
  }
  if (lead >= 0xe0) {
    return 3;
  }
  return lead >= 0xc0 ? 2 : 1;
}

std::optional<local_days> make_date(int y, int m, int d) {
  year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
  if (y < 1 || y > 9999 || !ymd.ok()) {
    return std::nullopt;
  }
  return local_days{ymd};
}

std::optional<Micros> make_time(int h, int m, int s, int us) {
  if (h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  return hours{h} + minutes{m} + seconds{s} + Micros{us};
}

// YYYY-MM-DD
std::optional<local_days> read_date(Cursor& c) {
  auto y = c.digits(4);
  if (!y || !c.take('-')) {
    return std::nullopt;
  }
  auto m = c.digits(2);
  if (!m || !c.take('-')) {
    return std::nullopt;
  }
  auto d = c.digits(2);
  if (!d) {
    return std::nullopt;
  }
  return make_date(*y, *m, *d);
}

// Strict ISO 8601 over the whole text.
std::optional<Reading> read_strict(std::string_view text) {
  Cursor c(text);
  auto date = read_date(c);
  if (!date) {
    return std::nullopt;
  }
  Reading r{*date, std::nullopt};
  if (c.at_end()) {
    return r;
  }
  c.skip(char_length(static_cast<unsigned char>(text[c.pos()])));
  auto h = c.digits(2);
  if (!h) {
    return std::nullopt;
  }
  int m = 0;
  int s = 0;
  int us = 0;
  if (c.take(':')) {
    auto mm = c.digits(2);
    if (!mm) {
      return std::nullopt;
    }
    m = *mm;
    if (c.take(':')) {
      auto ss = c.digits(2);
      if (!ss) {
        return std::nullopt;
      }
      s = *ss;
      if (c.take('.')) {
        std::string_view frac = c.digit_run();
        if (frac.size() != 3 && frac.size() != 6) {
          return std::nullopt;
        }
        us = std::stoi(std::string(frac)) * (frac.size() == 3 ? 1000 : 1);
      }
    }
  }
  auto time = make_time(*h, m, s, us);
  if (!time) {
    return std::nullopt;
  }
  r.clock += *time;
  if (c.at_end()) {
    return r;
  }
  int sign = c.take('+') ? 1 : c.take('-') ? -1 : 0;
  auto oh = sign != 0 ? c.digits(2) : std::nullopt;
  auto om = oh && c.take(':') ? c.digits(2) : std::nullopt;
  if (!om) {
    return std::nullopt;
  }
  Micros offset = hours{*oh} + minutes{*om};
  if (c.take(':')) {
    auto os = c.digits(2);
    if (!os) {
      return std::nullopt;
    }
    offset += seconds{*os};
    if (c.take('.')) {
      auto ous = c.digits(6);
      if (!ous) {
        return std::nullopt;
      }
      offset += Micros{*ous};
    }
  }
  if (!c.at_end() || offset >= hours{24}) {
    return std::nullopt;
  }
  r.offset = sign * offset;
  return r;
}

// The pattern reading: anchored at the start only.
std::optional<Reading> read_pattern(std::string_view text) {
  Cursor c(text);
  auto y = c.digits(4);
  auto mo = y && c.take('-') ? c.digits(2) : std::nullopt;
  auto d = mo && c.take('-') ? c.digits(2) : std::nullopt;
  auto h = d && c.take('T') ? c.digits(2) : std::nullopt;
  auto mi = h && c.take(':') ? c.digits(2) : std::nullopt;
  auto s = mi && c.take(':') ? c.digits(2) : std::nullopt;
  if (!s) {
    return std::nullopt;
  }
  int us = 0;
  size_t mark = c.pos();
  if (c.take('.') || c.take(',')) {
    std::string_view frac = c.digit_run();
    if (frac.empty()) {
      c.reset(mark);
    } else {
      // At most five digits are kept, read as a fraction of a second.
      frac = frac.substr(0, 5);
      us = std::stoi(std::string(frac));
      for (size_t i = frac.size(); i < 6; ++i) {
        us *= 10;
      }
    }
  }
  auto date = make_date(*y, *mo, *d);
  auto time = make_time(*h, *mi, *s, us);
  if (!date || !time) {
    return std::nullopt;
  }
  Reading r{*date + *time, std::nullopt};
  int sign = c.take('+') ? 1 : c.take('-') ? -1 : 0;
  if (sign == 0) {
    return r;  // a designator ("Z", "z", ",") or anything else: taken as UTC
  }
  auto oh = c.digits(2);
  auto om = oh && c.take(':') ? c.digits(2) : std::nullopt;
  if (!om) {
    return r;  // no offset after all: the group does not match
  }
  Micros offset = hours{*oh} + minutes{*om};
  size_t before_seconds = c.pos();
  c.take(':');
  if (auto os = c.digits(2)) {
    size_t seconds_start = c.pos() - 2;
    if (c.take('.')) {
      c.digit_run();
    }
    double value = std::stod(std::string(text.substr(seconds_start, c.pos() - seconds_start)));
    offset += round<Micros>(duration<double>(value));
  } else {
    c.reset(before_seconds);
  }
  if (offset >= hours{24}) {
    return std::nullopt;
  }
  r.offset = sign * offset;
  return r;
}

bool in_range(local_time<Micros> clock) {
  auto ymd = year_month_day{floor<days>(clock)};
  return ymd.year() >= year{1} && ymd.year() <= year{9999};
}

bool take_either(Cursor& c, char upper, char lower) {
  return c.take(upper) || c.take(lower);
}

// An internet date-time over the whole text; the reading is in UTC, the offset already applied.
std::optional<local_time<Micros>> read_internet(std::string_view text) {
  Cursor c(text);
  const std::optional<local_days> date = read_date(c);
  if (!date || !take_either(c, 'T', 't')) {
    return std::nullopt;
  }
  const auto h = c.digits(2);
  const auto mi = h && c.take(':') ? c.digits(2) : std::nullopt;
  const auto s = mi && c.take(':') ? c.digits(2) : std::nullopt;
  if (!s || *h > 23 || *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  int us = 0;
  if (c.take('.')) {
    std::string_view frac = c.digit_run();
    if (frac.empty()) {
      return std::nullopt;
    }
    frac = frac.substr(0, 6);  // digits beyond the microsecond are dropped, never rounded up
    us = std::stoi(std::string(frac));
    for (size_t i = frac.size(); i < 6; ++i) {
      us *= 10;
    }
  }
  Micros offset{0};
  if (!take_either(c, 'Z', 'z')) {
    const int sign = c.take('+') ? 1 : c.take('-') ? -1 : 0;
    const auto oh = sign != 0 ? c.digits(2) : std::nullopt;
    const auto om = oh && c.take(':') ? c.digits(2) : std::nullopt;
    if (!om || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = sign * (hours{*oh} + minutes{*om});
  }
  if (!c.at_end()) {
    return std::nullopt;
  }
  // A leap second is the last second of 23:59 UTC. It is read as 23:59:59 with its fraction:
  // the day stays the one written, and the value is never later than the moment meant.
  const bool leap = *s == 60;
  const local_time<Micros> utc =
      *date + hours{*h} + minutes{*mi} + seconds{leap ? 59 : *s} + Micros{us} - offset;
  if (leap && utc - floor<days>(utc) < hours{23} + minutes{59}) {
    return std::nullopt;
  }
  if (!in_range(utc)) {
    return std::nullopt;
  }
  return utc;
}

}  // namespace

std::chrono::sys_time<Micros> DateTime::instant() const {
  Micros offset = zone ? zone->offset : Micros{0};
  return sys_time<Micros>{clock.time_since_epoch() - offset};
}

std::string isoformat(const DateTime& date_time, char separator) {
  const auto day = floor<days>(date_time.clock);
  const year_month_day ymd{day};
  const hh_mm_ss<Micros> tod{date_time.clock - day};
  char buf[64];
  int n =
      std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u%c%02d:%02d:%02d", int(ymd.year()),
                    unsigned(ymd.month()), unsigned(ymd.day()), separator, int(tod.hours().count()),
                    int(tod.minutes().count()), int(tod.seconds().count()));
  if (tod.subseconds().count() != 0) {
    n += std::snprintf(buf + n, sizeof(buf) - n, ".%06d", int(tod.subseconds().count()));
  }
  if (date_time.zone) {
    const Micros offset = date_time.zone->offset;
    const hh_mm_ss<Micros> off{offset < Micros{0} ? -offset : offset};
    n += std::snprintf(buf + n, sizeof(buf) - n, "%c%02d:%02d", offset < Micros{0} ? '-' : '+',
                       int(off.hours().count()), int(off.minutes().count()));
    if (off.seconds().count() != 0 || off.subseconds().count() != 0) {
      n += std::snprintf(buf + n, sizeof(buf) - n, ":%02d", int(off.seconds().count()));
      if (off.subseconds().count() != 0) {
        n += std::snprintf(buf + n, sizeof(buf) - n, ".%06d", int(off.subseconds().count()));
      }
    }
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<DateTime> fromisoformat(std::string_view text) {
  const std::optional<Reading> reading = read_strict(text);
  if (!reading) {
    return std::nullopt;
  }
  DateTime out{reading->clock, std::nullopt};
  if (reading->offset) {
    const Micros offset = *reading->offset;
    std::string name = "UTC";
    if (offset != Micros{0}) {
      name += isoformat(DateTime{local_time<Micros>{}, FixedZone{offset, ""}}).substr(19);
    }
    out.zone = FixedZone{offset, std::move(name)};
  }
  return out;
}

DateTime safe_str_to_utc(std::optional<std::string_view> s, bool naive) {
  if (!s || s->empty()) {
    throw ValueError(NO_FORMAT);
  }
  std::optional<Reading> reading = read_strict(*s);
  if (!reading) {
    reading = read_pattern(*s);
  }
  if (!reading) {
    // What neither reading takes but the internet form allows: "z", a leap second.
    const std::optional<DateTime> internet = read_internet_date_time(*s);
    if (!internet) {
      throw ValueError(NO_FORMAT);
    }
    return DateTime{internet->clock, naive ? std::nullopt : internet->zone};
  }
  DateTime out{reading->clock - reading->offset.value_or(Micros{0}), std::nullopt};
  if (!in_range(out.clock)) {
    throw ValueError(NO_FORMAT);
  }
  if (!naive) {
    out.zone = FixedZone::utc();
  }
  return out;
}

std::optional<DateTime> read_internet_date_time(std::string_view text) {
  const std::optional<local_time<Micros>> utc = read_internet(text);
  if (!utc) {
    return std::nullopt;
  }
  return DateTime{*utc, FixedZone::utc()};
}

FixedZone local_zone_at(std::chrono::sys_seconds when) {
  ::tzset();
  const std::tm tm = dcf::platform::local_fields(when);
  return {duration_cast<Micros>(seconds{tm.tm_gmtoff}), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

DateTime local_now() {
  const auto now = time_point_cast<Micros>(dcf::platform::clock().system_now());
  const FixedZone zone = local_zone_at(floor<seconds>(now));
  return {local_time<Micros>{now.time_since_epoch() + zone.offset}, std::nullopt};
}

DateTime convert_utc_to_tz(const DateTime& date_time, const FixedZone& local_zone) {
  DateTime out{local_time<Micros>{date_time.instant().time_since_epoch() + local_zone.offset},
               local_zone};
  if (!in_range(out.clock)) {
    throw ValueError("date value out of range");
  }
  return out;
}

DateTime convert_utc_to_tz(const DateTime& date_time) {
  return convert_utc_to_tz(date_time,
                           local_zone_at(floor<seconds>(dcf::platform::clock().system_now())));
}

}  // namespace dcf::toolbox
