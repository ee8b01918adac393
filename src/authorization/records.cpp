/*
 * Builds a readable one-line text of a request in the style of a Python repr. AuthRequest::repr
 * starts the string and each binding appends its own part in place, with None for whatever is
 * absent. The stored form is a different one, the JSON made by write_auth_request.
 */
#include "src/authorization/records.hpp"

#include "toolbox/repr.hpp"

namespace dcf::authorization {
namespace {

void append_stamp(std::string& out, const std::optional<double>& stamp) {
  if (stamp) {
    toolbox::append_float(out, *stamp);
  } else {
    out += "None";
  }
}

// Present text goes through the repr helper, so that the text "None" comes out quoted and differs
// from an absent value.
void append_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    toolbox::append_py_repr_str(out, *text);
  } else {
    out += "None";
  }
}

// A template because the three binding types share no base class; it needs only their append_repr.
template <class Binding>
void append_binding(std::string& out, const std::optional<Binding>& binding) {
  if (binding) {
    binding->append_repr(out);
  } else {
    out += "None";
  }
}

}  // namespace

void RfidTransaction::append_repr(std::string& out) const {
  out += "RfidTransaction(rfid_tag=";
  rfid_tag.append_repr(out);
  out += ", start_timestamp=";
  toolbox::append_float(out, start_timestamp);
  out += ", end_timestamp=";
  // None here marks a binding that has not been ended.
  append_stamp(out, end_timestamp);
  out += ')';
}

void PmtTransaction::append_repr(std::string& out) const {
  out += "PmtTransaction(conn_id=" + std::to_string(conn_id);
  out += ", duration=" + std::to_string(duration);
  out += ", start_timestamp=";
  toolbox::append_float(out, start_timestamp);
  out += ", end_timestamp=";
  append_stamp(out, end_timestamp);
  out += ')';
}

void OcppTransaction::append_repr(std::string& out) const {
  out += "OcppTransaction(id_tag=";
  toolbox::append_py_repr_str(out, id_tag);
  out += ", start_timestamp=";
  toolbox::append_float(out, start_timestamp);
  out += ", end_timestamp=";
  append_stamp(out, end_timestamp);
  out += ')';
}

std::string AuthRequest::repr() const {
  std::string out = "AuthRequest(conn_id=" + std::to_string(conn_id);
  out += ", session_id=";
  append_text(out, session_id);
  out += ", evcc_id=";
  append_text(out, evcc_id);
  out += ", pmt_transaction=";
  append_binding(out, pmt_transaction);
  out += ", ocpp_transaction=";
  append_binding(out, ocpp_transaction);
  out += ", rfid_transaction=";
  append_binding(out, rfid_transaction);
  out += ", whitelisted=";
  // Three states: None means that no whitelist result is recorded yet, False that the car was not
  // matched.
  out += !whitelisted ? "None" : *whitelisted ? "True" : "False";
  out += ", timestamp=";
  toolbox::append_float(out, timestamp);
  out += ')';
  return out;
}

}  // namespace dcf::authorization
