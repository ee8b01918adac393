#include "sim/modem/answer.hpp"

#include <cmath>
#include <stdexcept>

namespace dcf::sim::modem {
namespace {

constexpr double MAX_DELAY_S = 3600.0;

double parse_delay(const Json& value, std::string_view where) {
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
      value.get<double>() > MAX_DELAY_S) {
    throw std::invalid_argument(std::string(where) +
                                ": delay_s must be a number of seconds from 0 to 3600");
  }
  return value.get<double>();
}

std::string text_of(const Json& value, std::string_view where) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string(where) + " must be a text");
  }
  return value.get<std::string>();
}

std::string bytes_of_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("hex must have an even number of digits: " + hex);
  }
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw std::invalid_argument("bad hex digits: " + pair);
    }
    bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

}  // namespace

Answer& Answer::line(std::string_view text, double delay_s) {
  steps.push_back({delay_s, "\r\n" + std::string(text) + "\r\n"});
  return *this;
}

Answer& Answer::raw(std::string bytes, double delay_s) {
  steps.push_back({delay_s, std::move(bytes)});
  return *this;
}

Answer lines_answer(const std::vector<std::string>& lines) {
  Answer answer;
  for (const std::string& text : lines) {
    answer.line(text);
  }
  return answer;
}

Answer parse_answer(const Json& form) {
  if (!form.is_object()) {
    throw std::invalid_argument("an answer must be an object");
  }
  Answer answer;
  double delay = 0.0;
  int kinds = 0;
  for (const auto& [key, value] : form.items()) {
    if (key == "delay_s") {
      delay = parse_delay(value, "answer");
    } else if (key == "silent") {
      if (!value.is_boolean() || !value.get<bool>()) {
        throw std::invalid_argument("silent must be true");
      }
      ++kinds;
    } else if (key == "lines") {
      if (!value.is_array()) {
        throw std::invalid_argument("lines must be a list of texts");
      }
      for (const Json& line : value) {
        answer.line(text_of(line, "a line"));
      }
      ++kinds;
    } else if (key == "steps") {
      if (!value.is_array()) {
        throw std::invalid_argument("steps must be a list");
      }
      double pending = 0.0;
      for (const Json& step : value) {
        if (!step.is_object() || step.size() != 1) {
          throw std::invalid_argument("a step is an object with one of line, text, hex, delay_s");
        }
        const std::string kind = step.begin().key();
        const Json& item = step.begin().value();
        if (kind == "delay_s") {
          pending += parse_delay(item, "step");
        } else if (kind == "line") {
          answer.line(text_of(item, "line"), pending);
          pending = 0.0;
        } else if (kind == "text") {
          answer.raw(text_of(item, "text"), pending);
          pending = 0.0;
        } else if (kind == "hex") {
          answer.raw(bytes_of_hex(text_of(item, "hex")), pending);
          pending = 0.0;
        } else {
          throw std::invalid_argument("unknown step " + kind);
        }
      }
      ++kinds;
    } else {
      throw std::invalid_argument("unknown member of an answer: " + key);
    }
  }
  if (kinds != 1) {
    throw std::invalid_argument("an answer has exactly one of lines, steps, silent");
  }
  if (!answer.steps.empty()) {
    answer.steps.front().delay_s += delay;
  }
  return answer;
}

std::string escaped(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (b < 0x20 || b >= 0x7f) {
      text += "\\x";
      text += DIGITS[b >> 4];
      text += DIGITS[b & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace dcf::sim::modem
