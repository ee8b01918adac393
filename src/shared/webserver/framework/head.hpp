#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dcf::webserver::framework {

// How a request's head frames its body.
enum class BodyFraming { None, Length, Chunked };

// A request's head as the server reads it: once, by read_head, for every use (when the request
// is whole, how its body is framed, whose session it brings, whether it is refused). The HTTP
// library reads the head again for its routing; a head that the two might read differently is
// refused here, so that what is served is read alike by both.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  // The header lines in their order: the name as sent, the value without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> fields;
  BodyFraming framing = BodyFraming::None;
  // The body's length for BodyFraming::Length; the largest count when it has more digits than
  // any length has.
  std::uint64_t length = 0;
  bool expects_continue = false;
  // The status that the request is refused with, before its body is read, and its connection
  // closed; 0 when the head is sound. 400: a malformed line, two different lengths, a length
  // beside a transfer coding, a transfer coding other than chunked alone, or a Host field twice
  // (or none in HTTP/1.1, which requires one).
  int refusal = 0;

  // The first value of a field, names in any letter case.
  std::optional<std::string_view> field(std::string_view name) const;
  // Whether the HTTP library reads the body of this request before its handler runs; the server
  // takes only such bodies before serving.
  bool library_reads_body() const;
};

// Reads the head that `bytes` holds: the request line and the header lines, each ending in
// CR LF, up to and including the empty line.
RequestHead read_head(std::string_view bytes);

// One header (or trailer) line without its CR LF: its name and its value without surrounding
// blanks; none when it is malformed (no colon, a name that is no token or followed by a blank, a
// control character in the value).
std::optional<std::pair<std::string_view, std::string_view>> read_field_line(std::string_view line);

// The origin form ("/path?query") of a target in the absolute form ("http://host/path?query");
// none for a target in another form.
std::optional<std::string> origin_form(std::string_view target);

// Field names compared as HTTP compares them, letter case aside.
bool same_field_name(std::string_view a, std::string_view b);
bool field_name_less(std::string_view a, std::string_view b);

// The value of the cookie `name` in a Cookie field ("a=1; session=xyz").
std::optional<std::string> cookie_value(std::string_view field, std::string_view name);

}  // namespace dcf::webserver::framework
