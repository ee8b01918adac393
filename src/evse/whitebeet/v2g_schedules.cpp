/*
 * Turns a Schedules record into the bytes sent to the module, and separately into text for the
 * log. encode_schedules writes the fields front to back into one buffer and hands each sales
 * tariff to encode_tariff; both check a value before narrowing it to its width on the wire. The
 * buffer is local to encode_schedules, so an exception part way through discards what was written
 * and the caller never sees half a payload. schedules_text checks no ranges, so it can also print
 * a record that the encoder would refuse.
 */
#include "src/evse/whitebeet/v2g_schedules.hpp"

#include <fmt/format.h>

#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::evse::whitebeet {
namespace {

using framing::Bytes;
using toolbox::Json;

void refuse_unless(bool ok, const char* text) {
  if (!ok) {
    throw dcf::ValueError(text);
  }
}

// Appends the lowest `bytes` bytes of the value, highest first: 86400 (0x15180) in 4 bytes becomes
// 00 01 51 80. Higher bits are dropped silently, so callers check the range beforehand.
void put(Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Writes the element count that precedes a list or text. The limit is what the count field can
// hold, 255 for one byte and 65535 for two; without it a list of 256 would be announced as 0 and
// its elements read as the next fields.
void count(Bytes& out, std::size_t n, int bytes, const char* what) {
  const std::size_t most = bytes == 1 ? 0xFF : 0xFFFF;
  if (n > most) {
    throw dcf::OverflowError(fmt::format("{} holds more than {} elements", what, most));
  }
  put(out, n, bytes);
}

// Counts code points, not bytes: a two-byte "é" counts as 1. decode moves `pos` on, which is what
// ends the loop. Empty text gives 0, which the description accepts and the signature id refuses.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (toolbox::utf8::decode(text, pos) == toolbox::utf8::INVALID) {
      return SIZE_MAX;  // not UTF-8: refused like text that is too long
    }
    ++n;
  }
  return n;
}

// The prefix is the length in bytes, while the callers' limits are in characters. 32 characters
// take at most 128 bytes and fit, but a signature id of 200 two-byte characters passes its check
// and then throws OverflowError here with 400 bytes.
void counted_text(Bytes& out, const std::string& text, const char* what) {
  count(out, text.size(), 1, what);
  out.insert(out.end(), text.begin(), text.end());
}

// The count byte is written for lists of fixed length too, so a 32-byte digest starts with 0x20.
// The elements are ints, so each is checked before the cast; 256 would otherwise become 0.
void byte_list(Bytes& out, const std::vector<int>& values) {
  count(out, values.size(), 1, "a byte list");
  for (const int value : values) {
    if (value < 0 || value > 0xFF) {
      throw dcf::OverflowError(fmt::format("byte {} does not fit 0 to 255", value));
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
}

// The tariff's own keys are checked before its first entry is looked at, so a bad signature_id is
// reported ahead of a bad time_interval_start. The digest's length is checked here too, but its
// byte values only when byte_list writes them at the end.
void encode_tariff(Bytes& out, const SalesTariff& tariff) {
  refuse_unless(tariff.sales_tariff_id >= 1 && tariff.sales_tariff_id <= 255,
                "sales_tariff_id needs to be of type int with range 1 to 255");
  refuse_unless(characters(tariff.sales_tariff_description) <= 32,
                "sales_tariff_description needs to be of type str with length <= 32");
  refuse_unless(tariff.number_of_price_levels >= 0 && tariff.number_of_price_levels <= 255,
                "number_of_price_levels needs to be of type int with range 0 to 255");
  refuse_unless(!tariff.sales_tariff_entries.empty() && tariff.sales_tariff_entries.size() <= 10,
                "sales_tariff_entries needs to be of type list with length between 1 or 10");
  const std::size_t id_length = characters(tariff.signature_id);
  refuse_unless(id_length >= 1 && id_length <= 254,
                "signature_id needs to be of type str with length between 1 and 254");
  refuse_unless(tariff.digest_value.size() == 32,
                "digest_value needs to be of type list with length 32");
  out.push_back(static_cast<std::uint8_t>(tariff.sales_tariff_id));
  counted_text(out, tariff.sales_tariff_description, "sales_tariff_description");
  out.push_back(static_cast<std::uint8_t>(tariff.number_of_price_levels));
  // This count takes two bytes although at most 10 entries pass the check above; the counts nested
  // further in take one.
  count(out, tariff.sales_tariff_entries.size(), 2, "sales_tariff_entries");
  for (const SalesTariffEntry& entry : tariff.sales_tariff_entries) {
    refuse_unless(entry.time_interval_start >= 0 && entry.time_interval_start <= 16777214,
                  "time_interval_start needs to be of type int with range 0 to 16777214");
    refuse_unless(entry.time_interval_duration >= 0 && entry.time_interval_duration <= 86400,
                  "time_interval_duration needs to be of type int with range 0 to 86400");
    refuse_unless(entry.price_level >= 0 && entry.price_level <= 255,
                  "price_level needs to be of type int with range 0 to 255");
    refuse_unless(!entry.consumption_costs.empty() && entry.consumption_costs.size() <= 3,
                  "consumption_costs needs to be of type list with length between 1 and 3");
    // The largest start, 16777214, would fit three bytes but goes out in four, as 00 FF FF FE.
    put(out, static_cast<std::uint64_t>(entry.time_interval_start), 4);
    put(out, static_cast<std::uint64_t>(entry.time_interval_duration), 4);
    out.push_back(static_cast<std::uint8_t>(entry.price_level));
    out.push_back(static_cast<std::uint8_t>(entry.consumption_costs.size()));
    for (const ConsumptionCost& cost : entry.consumption_costs) {
      refuse_unless(!cost.costs.empty() && cost.costs.size() <= 3,
                    "costs needs to be of type list with length between 1 and 3");
      append_exponential(out, cost.start_value);
      out.push_back(static_cast<std::uint8_t>(cost.costs.size()));
      for (const ScheduleCost& c : cost.costs) {
        refuse_unless(c.kind >= 0 && c.kind <= 2, "kind needs to be of type int with range 0 to 2");
        refuse_unless(c.amount >= 0 && c.amount <= 0xFFFFFFFFLL,
                      "amount needs to be of type int with range 0 to 4294967296");
        refuse_unless(c.amount_multiplier >= -3 && c.amount_multiplier <= 3,
                      "amount_multiplier needs to be of type int with range -3 to 3");
        out.push_back(static_cast<std::uint8_t>(c.kind));
        put(out, static_cast<std::uint64_t>(c.amount), 4);
        // Going through int8_t keeps the sign as two's complement: -3 is sent as 0xFD.
        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(c.amount_multiplier)));
      }
    }
  }
  counted_text(out, tariff.signature_id, "signature_id");
  byte_list(out, tariff.digest_value);
}

// Keeps the three ways of giving a value apart in the log: an integer, a real, or a pair such as
// (5, 2) as the list [5, 2]. The value is shown as passed, not as encoded.
Json input_json(const ExponentialInput& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return *integer;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return *real;
  }
  const auto& [number, power] = std::get<std::pair<std::int64_t, std::int64_t>>(value);
  return Json::array({number, power});
}

Json tolerance_json(const ToleranceInput& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return *integer;
  }
  const auto& [number, power] = std::get<std::pair<std::int64_t, std::int64_t>>(value);
  return Json::array({number, power});
}

}  // namespace

// A default record encodes as four zero bytes: the code, no tuples, no energy, no tariffs. One
// tuple with id 1 and one entry from 0 for 3600 starts 00 01 00 01 00 01, then 00 00 00 00 and 00
// 00 0E 10, then the power.
Bytes encode_schedules(const Schedules& schedules) {
  refuse_unless(schedules.code == 0 || schedules.code == 1,
                "code needs to be of type int and in range 0 to 1");
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(schedules.code));
  count(out, schedules.schedule_tuples.size(), 1, "schedule_tuples");
  for (const ScheduleTuple& tuple : schedules.schedule_tuples) {
    refuse_unless(tuple.schedule_tuple_id >= -32768 && tuple.schedule_tuple_id <= 32767,
                  "schedule_tuple_id needs to be of type int with range -32768 to 32768");
    // A negative id as 16-bit two's complement.
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(tuple.schedule_tuple_id)), 2);
    count(out, tuple.schedules.size(), 2, "schedules");
    for (const ScheduleEntry& entry : tuple.schedules) {
      refuse_unless(entry.start >= 0 && entry.start <= 0xFFFFFFFFLL,
                    "start needs to be of type int with range 0 to 4294967296");
      refuse_unless(entry.interval >= 0 && entry.interval <= 0xFFFFFFFFLL,
                    "interval needs to be of type int with range 0 to 4294967296");
      put(out, static_cast<std::uint64_t>(entry.start), 4);
      put(out, static_cast<std::uint64_t>(entry.interval), 4);
      append_exponential(out, entry.power);
    }
  }
  out.push_back(schedules.energy_to_be_delivered ? 0x01 : 0x00);
  if (schedules.energy_to_be_delivered) {
    // The energy's variant has no real alternative and is a different type from what
    // append_exponential takes, so each alternative is unpacked and passed by itself.
    if (const auto* integer = std::get_if<std::int64_t>(&*schedules.energy_to_be_delivered)) {
      append_exponential(out, *integer);
    } else {
      append_exponential(
          out, std::get<std::pair<std::int64_t, std::int64_t>>(*schedules.energy_to_be_delivered));
    }
  }
  // An absent list and an empty one both give a zero count that ends the payload. signature_value
  // is not looked at on this path, so it may be missing or of any length.
  if (!schedules.sales_tariff_tuples || schedules.sales_tariff_tuples->empty()) {
    out.push_back(0x00);
    return out;
  }
  // Tested before the first tariff is encoded, although the signature is written after the last
  // one. The presence test must come first, since size() on an empty optional is undefined.
  refuse_unless(schedules.signature_value && schedules.signature_value->size() == 64,
                "signature_value needs to be of type list with length 64");
  count(out, schedules.sales_tariff_tuples->size(), 1, "sales_tariff_tuples");
  for (const SalesTariff& tariff : *schedules.sales_tariff_tuples) {
    encode_tariff(out, tariff);
  }
  byte_list(out, *schedules.signature_value);
  return out;
}

std::string schedules_text(const Schedules& schedules) {
  Json all = Json::object();
  all["code"] = schedules.code;
  Json tuples = Json::array();
  for (const ScheduleTuple& tuple : schedules.schedule_tuples) {
    Json entries = Json::array();
    for (const ScheduleEntry& entry : tuple.schedules) {
      entries.push_back({{"start", entry.start},
                         {"interval", entry.interval},
                         {"power", input_json(entry.power)}});
    }
    tuples.push_back({{"schedule_tuple_id", tuple.schedule_tuple_id}, {"schedules", entries}});
  }
  all["schedule_tuples"] = tuples;
  if (schedules.energy_to_be_delivered) {
    all["energy_to_be_delivered"] = tolerance_json(*schedules.energy_to_be_delivered);
  }
  // Unlike in the payload, an absent list and an empty one differ here: the first leaves the key
  // out, the second prints an empty list. Only three keys of each tariff are shown; its entries
  // and digest, and the signature value, are left out.
  if (schedules.sales_tariff_tuples) {
    all["sales_tariff_tuples"] = Json::array();
    for (const SalesTariff& tariff : *schedules.sales_tariff_tuples) {
      all["sales_tariff_tuples"].push_back(
          {{"sales_tariff_id", tariff.sales_tariff_id},
           {"sales_tariff_description", tariff.sales_tariff_description},
           {"signature_id", tariff.signature_id}});
    }
  }
  return toolbox::py_repr(all);
}

}  // namespace dcf::evse::whitebeet
