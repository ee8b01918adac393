#include "webserver/framework/url.hpp"

#include <charconv>

#include "toolbox/utf8.hpp"

namespace dcf::webserver::framework {

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      const char* digits = text.data() + i + 1;
      const auto [end, ec] = std::from_chars(digits, digits + 2, value, 16);
      if (ec == std::errc() && end == digits + 2) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

FormFields parse_form_fields(std::string_view text) {
  FormFields fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(percent_decode(part, true), std::string());
      } else {
        fields.emplace_back(percent_decode(part.substr(0, eq), true),
                            percent_decode(part.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return fields;
}

std::string encode_form_fields(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::string utf8_replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = toolbox::utf8::decode(text, pos);
    if (cp == toolbox::utf8::INVALID) {
      toolbox::utf8::append(out, toolbox::utf8::REPLACEMENT);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace dcf::webserver::framework
