#include "webserver/framework/head.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace dcf::webserver::framework {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

// A field value's bytes: visible characters, blanks and tabs, and bytes beyond ASCII; no other
// control character (a lone CR or LF among them), which readers split or drop differently.
bool value_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool digits_only(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal count of a Content-Length value; the largest count when it has more digits than
// any length has.
std::uint64_t count_of(std::string_view digits) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMost - digit) / 10) {
      return kMost;
    }
    n = n * 10 + digit;
  }
  return n;
}

// "METHOD target HTTP/x.y".
bool read_request_line(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  const bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7F;
  });
  const bool version_ok = version.size() == 8 && version.starts_with("HTTP/") &&
                          version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                          version[7] >= '0' && version[7] <= '9';
  if (!is_token(method) || !target_ok || !version_ok) {
    return false;
  }
  head.method = method;
  head.target = target;
  head.version = version;
  return true;
}

// Every request names its host once; a client of HTTP/1.1 (or a later minor version) must.
bool host_named_once(const RequestHead& head) {
  const auto hosts = std::count_if(head.fields.begin(), head.fields.end(), [](const auto& field) {
    return same_field_name(field.first, "Host");
  });
  const bool required = head.version[5] == '1' && head.version[7] >= '1';
  return hosts == 1 || (hosts == 0 && !required);
}

// The framing that the head's length and transfer-coding fields give, or its refusal.
void read_framing(RequestHead& head) {
  std::optional<std::uint64_t> length;
  std::size_t coding_lines = 0;
  bool chunked = false;
  for (const auto& [name, value] : head.fields) {
    if (same_field_name(name, "Content-Length")) {
      if (!digits_only(value)) {
        head.refusal = 400;
        return;
      }
      const std::uint64_t n = count_of(value);
      if (length && *length != n) {
        head.refusal = 400;  // which of them frames the body is not known
        return;
      }
      length = n;
    } else if (same_field_name(name, "Transfer-Encoding")) {
      ++coding_lines;
      chunked = same_field_name(value, "chunked");
    } else if (same_field_name(name, "Expect")) {
      head.expects_continue = same_field_name(value, "100-continue");
    }
  }
  if (coding_lines > 0) {
    // Chunked alone is served. Any other coding, chunked twice or not last, or a length beside
    // it (a request smuggled in, maybe) leave where the body ends unknown to some reader.
    if (coding_lines > 1 || !chunked || length) {
      head.refusal = 400;
      return;
    }
    head.framing = BodyFraming::Chunked;
    return;
  }
  if (length) {
    head.framing = BodyFraming::Length;
    head.length = *length;
  }
}

}  // namespace

std::optional<std::string_view> RequestHead::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (same_field_name(field_name, name)) {
      return value;
    }
  }
  return std::nullopt;
}

bool RequestHead::library_reads_body() const {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" ||
         (method == "DELETE" && field("Content-Length").has_value());
}

RequestHead read_head(std::string_view bytes) {
  RequestHead head;
  std::size_t at = bytes.find(kLineEnd);
  if (at == std::string_view::npos || !read_request_line(bytes.substr(0, at), head)) {
    head.refusal = 400;
    return head;
  }
  for (;;) {
    const std::size_t start = at + kLineEnd.size();
    const std::size_t end = bytes.find(kLineEnd, start);
    if (end == std::string_view::npos || end == start) {
      break;  // the empty line that ends the head
    }
    at = end;
    const auto field = read_field_line(bytes.substr(start, end - start));
    if (!field) {
      head.refusal = 400;
      return head;
    }
    head.fields.emplace_back(field->first, field->second);
  }
  if (!host_named_once(head)) {
    head.refusal = 400;
    return head;
  }
  read_framing(head);
  return head;
}

std::optional<std::pair<std::string_view, std::string_view>> read_field_line(
    std::string_view line) {
  const std::size_t colon = line.find(':');
  // No blank before the colon, nor a line folded onto the one before.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return std::nullopt;
  }
  const std::string_view value = without_blanks(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), value_char)) {
    return std::nullopt;
  }
  return std::pair{line.substr(0, colon), value};
}

std::optional<std::string> origin_form(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        same_field_name(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t path = rest.find_first_of("/?");
      if (path == std::string_view::npos) {
        return "/";
      }
      return (rest[path] == '?' ? "/" : "") + std::string(rest.substr(path));
    }
  }
  return std::nullopt;
}

bool same_field_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_char(x) == lower_char(y);
         });
}

bool field_name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower_char(x) < lower_char(y); });
}

std::optional<std::string> cookie_value(std::string_view field, std::string_view name) {
  std::size_t start = 0;
  while (start < field.size()) {
    std::size_t end = field.find(';', start);
    if (end == std::string_view::npos) {
      end = field.size();
    }
    std::string_view part = field.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') {
      part.remove_prefix(1);
    }
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      std::string_view value = part.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace dcf::webserver::framework
