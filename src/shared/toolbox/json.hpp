#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {

// The value model of everything stored, published and exchanged: members keep insertion order.
using Json = nlohmann::ordered_json;

// The system's JSON text: members in insertion order, ", " and ": " separators, non-ASCII as
// lower-case \uXXXX escapes (surrogate pairs beyond the basic plane), floats in the shortest
// round-trip form with ".0" when integral and exponent form below 1e-4 and from 1e16, NaN,
// Infinity and -Infinity. The only way the system writes JSON.
// Raw bytes have no JSON form: dcf::TypeError "Object of type bytes is not JSON serializable".
// Each byte of a text that is not part of well-formed UTF-8 is written as \ufffd.
std::string dump_json(const Json& value);
// The same, appended to `out` (which is left as it was when the value cannot be written).
void dump_json(const Json& value, std::string& out);

// The same with "," and ":" and no blanks: the form of OCPP frames.
std::string dump_json_compact(const Json& value);
// The same, appended to `out` (which is left as it was when the value cannot be written).
void dump_json_compact(const Json& value, std::string& out);

// Reads JSON text as the system's reader does: NaN, Infinity and -Infinity accepted, white
// space around the value allowed, anything after it refused, a repeated member keeps its last
// value. Throws dcf::ValueError with the reader's message on bad input, e.g.
// "Expecting value: line 1 column 1 (char 0)" (positions count bytes). Also refused: strings
// that are not UTF-8, integers below -2^63 or above 2^64-1, nesting deeper than 512 levels.
// A \u escape of a lone surrogate reads as U+FFFD; integers above 2^63-1 read as unsigned.
// Valid JSON beyond what the reader holds (an integer out of its range, nesting deeper than 512
// levels) raises JsonLimitError, a dcf::ValueError that says which.
Json parse_json(std::string_view text);

class JsonLimitError : public dcf::ValueError {
 public:
  enum class Limit { number_range, depth };
  JsonLimitError(Limit limit, const std::string& message)
      : dcf::ValueError(message), _limit(limit) {}
  Limit limit() const { return _limit; }

 private:
  Limit _limit;
};

// The same, without throwing: nullopt for text that is not valid JSON.
std::optional<Json> try_parse_json(std::string_view text);

// The same for text that may be damaged (cut short, or broken somewhere): the document as far as
// it reads, and in `fault` the reader's message of its first fault ("" when it reads whole).
// The items of the containers at nesting level `whole_items_of` (1: the document's own items,
// 2: those of the containers it holds, ...) come whole or not at all: the item that the fault
// cuts is left out, and so is everything after the fault; the containers around them close at
// the fault. Null when the text opens no container and does not read whole.
Json parse_json_as_far_as_whole(std::string_view text, int whole_items_of, std::string& fault);

}  // namespace dcf::toolbox
