/*
 * Converts a request to its stored JSON text and back. Writing fills one object through small
 * helpers and dumps it; reading parses the text and wraps each object in a Members, which checks
 * presence and type before the records are built. Both directions must use the same member names:
 * the reader ignores unknown members, so an optional one renamed on one side only would silently
 * read as absent. A fault throws before a request is returned, so a caller never gets a partly
 * read one.
 */
#include "src/authorization/request_text.hpp"

#include <limits>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::authorization {
namespace {

using toolbox::Json;

// Both branches are spelled as Json because the conditional operator needs a common type for a
// number and a null.
Json stamp_json(const std::optional<double>& stamp) {
  return stamp ? Json(*stamp) : Json(nullptr);
}

Json text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json tag_json(const rfid::RfidTag& tag) {
  Json out = Json::object();
  out["tag_id"] = tag.tag_id;
  out["tag_name"] = text_json(tag.tag_name);
  // Written as ISO text, since JSON has no date type; read_tag turns it back with fromisoformat.
  out["reg_timestamp"] =
      tag.reg_timestamp ? Json(toolbox::isoformat(*tag.reg_timestamp)) : Json(nullptr);
  out["_datetime_fmt"] = tag._datetime_fmt;
  return out;
}

// The overloads are chosen by the type of the optional, which lets write_auth_request treat the
// three bindings alike.
Json binding_json(const std::optional<RfidTransaction>& b) {
  if (!b) {
    return nullptr;
  }
  Json out = Json::object();
  out["rfid_tag"] = tag_json(b->rfid_tag);
  out["start_timestamp"] = b->start_timestamp;
  out["end_timestamp"] = stamp_json(b->end_timestamp);
  return out;
}

Json binding_json(const std::optional<PmtTransaction>& b) {
  if (!b) {
    return nullptr;
  }
  Json out = Json::object();
  out["conn_id"] = b->conn_id;
  out["duration"] = b->duration;
  out["start_timestamp"] = b->start_timestamp;
  out["end_timestamp"] = stamp_json(b->end_timestamp);
  return out;
}

Json binding_json(const std::optional<OcppTransaction>& b) {
  if (!b) {
    return nullptr;
  }
  Json out = Json::object();
  out["id_tag"] = b->id_tag;
  out["start_timestamp"] = b->start_timestamp;
  out["end_timestamp"] = stamp_json(b->end_timestamp);
  return out;
}

// One object being converted, with the path of its members for the errors.
class Members {
 public:
  Members(const Json& object, std::string path) : _object(object), _path(std::move(path)) {}

  // Path "pmt_transaction" and name "duration" give "pmt_transaction.duration"; the empty path of
  // the outermost object adds no leading dot.
  std::string path_of(std::string_view name) const {
    return _path.empty() ? std::string(name) : _path + "." + std::string(name);
  }
  // The member, or nullptr when absent.
  const Json* find(std::string_view name) const {
    // A member stored as null is found and gives a pointer to a null value, not nullptr, so each
    // caller decides what null means.
    const auto it = _object.find(name);
    return it == _object.end() ? nullptr : &*it;
  }
  const Json& required(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr) {
      throw TypeError("member '" + path_of(name) + "' is missing");
    }
    return *value;
  }
  // Marked as not returning, which lets integer() end in this call without a return value.
  [[noreturn]] void mismatch(std::string_view name, std::string_view wanted,
                             const Json& value) const {
    throw TypeError("member '" + path_of(name) + "' must be " + std::string(wanted) + ", not " +
                    toolbox::py_repr(value));
  }

  int64_t integer(std::string_view name, const Json& value) const {
    if (value.is_number_integer()) {  // signed and unsigned alike; booleans are no numbers here
      // An unsigned value above the signed maximum would turn negative in the conversion below:
      // 9223372036854775807 passes, 9223372036854775808 is refused.
      if (value.is_number_unsigned() &&
          value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        mismatch(name, "an integer of 64 bits", value);
      }
      return value.get<int64_t>();
    }
    mismatch(name, "an integer", value);
  }
  int connector(std::string_view name) const {
    const Json& value = required(name);
    const int64_t id = integer(name, value);
    // Checked before narrowing: with a 32-bit int, 4294967297 would otherwise become 1 and name
    // another connector.
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) {
      mismatch(name, "a connector id", value);
    }
    return static_cast<int>(id);
  }
  std::string text(std::string_view name) const {
    const Json& value = required(name);
    if (!value.is_string()) {
      mismatch(name, "text", value);
    }
    return value.get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view name) const {
    const Json* value = find(name);
    // Absent and null read alike, while an empty string stays a present value.
    if (value == nullptr || value->is_null()) {
      return std::nullopt;
    }
    if (!value->is_string()) {
      mismatch(name, "text or null", *value);
    }
    return value->get<std::string>();
  }
  // A stamp given at construction: the clock's reading when absent.
  double stamp(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr) {
      return monotonic_now();
    }
    // Null is refused here, unlike in optional_stamp, where it means that the binding has not
    // ended. Only an absent member falls back to the clock.
    if (!value->is_number()) {
      mismatch(name, "a number", *value);
    }
    return value->get<double>();
  }
  std::optional<double> optional_stamp(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) {
      return std::nullopt;
    }
    if (!value->is_number()) {
      mismatch(name, "a number or null", *value);
    }
    return value->get<double>();
  }
  std::optional<bool> optional_flag(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr || value->is_null()) {
      return std::nullopt;
    }
    // Numbers are refused: 1 is not taken for true here, although switched_on accepts it.
    if (!value->is_boolean()) {
      mismatch(name, "true, false or null", *value);
    }
    return value->get<bool>();
  }
  // A nested record: nullptr for an absent or null member of an optional field.
  const Json* record(std::string_view name, bool optional) const {
    // A required record that is absent throws in required(), and one that is null fails the object
    // test below, so nullptr comes back only for an optional record.
    const Json* value = optional ? find(name) : &required(name);
    if (value == nullptr || (optional && value->is_null())) {
      return nullptr;
    }
    if (!value->is_object()) {
      mismatch(name, optional ? "an object or null" : "an object", *value);
    }
    return value;
  }

 private:
  // Held by reference, so the parsed document must outlive each Members made on it;
  // read_auth_request keeps it in a local until it returns.
  const Json& _object;
  std::string _path;
};

rfid::RfidTag read_tag(const Json& object, const std::string& path) {
  const Members m(object, path);
  std::string id = m.text("tag_id");
  std::optional<std::string> name = m.optional_text("tag_name");
  std::optional<toolbox::DateTime> time;
  if (const Json* value = m.find("reg_timestamp"); value != nullptr && !value->is_null()) {
    if (value->is_string()) {
      time = toolbox::fromisoformat(value->get_ref<const std::string&>());
    }
    // One test covers both a value that is not text and text that is no date-time, so both fail
    // with the same message and path.
    if (!time) {
      m.mismatch("reg_timestamp", "an ISO 8601 date-time or null", *value);
    }
  }
  rfid::RfidTag tag(std::move(id), std::move(name), std::move(time));
  // When absent, the tag keeps the format it was constructed with. When present it must be text;
  // null is refused.
  if (m.find("_datetime_fmt") != nullptr) {
    tag._datetime_fmt = m.text("_datetime_fmt");
  }
  return tag;
}

RfidTransaction read_rfid(const Json& object, const std::string& path) {
  const Members m(object, path);
  // The dereference holds because record throws instead of returning nullptr for a required
  // member.
  rfid::RfidTag tag = read_tag(*m.record("rfid_tag", false), m.path_of("rfid_tag"));
  // Read into a local first, because C++ leaves the evaluation order of constructor arguments
  // open; a bad start stamp is thus reported before a bad end stamp.
  const double start = m.stamp("start_timestamp");
  return RfidTransaction(std::move(tag), start, m.optional_stamp("end_timestamp"));
}

PmtTransaction read_pmt(const Json& object, const std::string& path) {
  const Members m(object, path);
  const int conn_id = m.connector("conn_id");
  const int64_t duration = m.integer("duration", m.required("duration"));
  const double start = m.stamp("start_timestamp");
  return PmtTransaction(conn_id, duration, start, m.optional_stamp("end_timestamp"));
}

OcppTransaction read_ocpp(const Json& object, const std::string& path) {
  const Members m(object, path);
  std::string id_tag = m.text("id_tag");
  const double start = m.stamp("start_timestamp");
  return OcppTransaction(std::move(id_tag), start, m.optional_stamp("end_timestamp"));
}

}  // namespace

std::string write_auth_request(const AuthRequest& request) {
  // The assignments follow the field order of AuthRequest, the order the stored text is meant to
  // have. A new field needs its line here and its counterpart in read_auth_request.
  Json out = Json::object();
  out["conn_id"] = request.conn_id;
  out["session_id"] = text_json(request.session_id);
  out["evcc_id"] = text_json(request.evcc_id);
  out["pmt_transaction"] = binding_json(request.pmt_transaction);
  out["ocpp_transaction"] = binding_json(request.ocpp_transaction);
  out["rfid_transaction"] = binding_json(request.rfid_transaction);
  out["whitelisted"] = request.whitelisted ? Json(*request.whitelisted) : Json(nullptr);
  out["timestamp"] = request.timestamp;
  return toolbox::dump_json(out);
}

AuthRequest read_auth_request(std::string_view text) {
  const Json object = toolbox::parse_json(text);
  // Valid JSON such as [] or null gets past the parser and is refused here, before members are
  // looked up by name.
  if (!object.is_object()) {
    throw TypeError("an authorisation request must be an object, not " + toolbox::py_repr(object));
  }
  const Members m(object, "");
  // Fields in field order, so that the first fault met is reported.
  const int conn_id = m.connector("conn_id");
  std::optional<std::string> session_id = m.optional_text("session_id");
  std::optional<std::string> evcc_id = m.optional_text("evcc_id");
  std::optional<PmtTransaction> pmt;
  // Absent or null leaves the binding empty, but an object must be complete: {} fails with
  // "pmt_transaction.conn_id" missing.
  if (const Json* b = m.record("pmt_transaction", true)) {
    pmt = read_pmt(*b, "pmt_transaction");
  }
  std::optional<OcppTransaction> ocpp;
  if (const Json* b = m.record("ocpp_transaction", true)) {
    ocpp = read_ocpp(*b, "ocpp_transaction");
  }
  std::optional<RfidTransaction> rfid;
  if (const Json* b = m.record("rfid_transaction", true)) {
    rfid = read_rfid(*b, "rfid_transaction");
  }
  const std::optional<bool> whitelisted = m.optional_flag("whitelisted");
  // The stored timestamp is passed in; without it the constructor would stamp the request with the
  // time of reading instead of its creation.
  AuthRequest request(conn_id, m.stamp("timestamp"));
  request.session_id = std::move(session_id);
  request.evcc_id = std::move(evcc_id);
  request.pmt_transaction = std::move(pmt);
  request.ocpp_transaction = std::move(ocpp);
  request.rfid_transaction = std::move(rfid);
  request.whitelisted = whitelisted;
  return request;
}

}  // namespace dcf::authorization
