#include "network/mobile/a7672e/registration_commands.hpp"

#include "network/mobile/a7672e/answer_patterns.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

// ",(\w *)": a comma, one word character and the blanks after it.
std::optional<std::string_view> word_field(std::string_view& rest) {
  if (rest.size() < 2 || rest[0] != ',' || !is_word_char(rest[1])) {
    return std::nullopt;
  }
  std::size_t end = 2;
  while (end < rest.size() && rest[end] == ' ') {
    ++end;
  }
  const std::string_view field = rest.substr(1, end - 1);
  rest.remove_prefix(end);
  return field;
}

Json optional_text(const std::optional<std::string_view>& field) {
  return field ? Json(std::string(*field)) : Json();
}

}  // namespace

Json registration_status(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) {
    return nullptr;
  }
  std::string_view rest = line.substr(prefix.size());
  const std::string_view n = leading_digits(rest);
  if (n.empty() || n.size() == rest.size() || rest[n.size()] != ',') {
    return nullptr;
  }
  rest.remove_prefix(n.size() + 1);
  const std::string_view stat = leading_digits(rest);
  if (stat.empty()) {
    return nullptr;
  }
  rest.remove_prefix(stat.size());
  const std::optional<std::string_view> lac = word_field(rest);
  const std::optional<std::string_view> cic = lac ? word_field(rest) : std::nullopt;
  return {{"n", toolbox::parse_int(n)},
          {"stat", toolbox::parse_int(stat)},
          {"lac", optional_text(lac)},
          {"cic", optional_text(cic)}};
}

Json read_registration(const Lines& lines, const RegistrationDomain& domain, log::Logger& logger) {
  for (const std::string& line : lines) {
    Json status = registration_status(line, domain.prefix);
    if (!status.is_null()) {
      logger.info(std::string(domain.log_prefix) + toolbox::py_repr(status));
      return status;
    }
  }
  throw dcf::RuntimeError("Can not parse response.");
}

}  // namespace dcf::network::mobile::a7672e
