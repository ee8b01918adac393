#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The small patterns with which the command classes find their values in the answer lines.
// "Matched" means from the first character of the text on (the rest may stay unmatched).
// Digits are the ASCII digits.
namespace dcf::network::mobile::a7672e {

// Matches `count` runs of digits, each possibly empty, separated by single commas:
// "(\d*),(\d*)" for two. The runs, or none when the text does not begin so.
std::optional<std::vector<std::string_view>> match_digit_fields(std::string_view text,
                                                                std::size_t count);

// The run of digits at the start of the text ("\d*"), possibly empty.
std::string_view leading_digits(std::string_view text);

// The text without the double quotes at its start and its end, however many.
std::string_view strip_quotes(std::string_view text);

// The length of a dotted address at the start of the text ("\d{1,3}" four times with dots),
// nothing when the text does not begin with one.
std::optional<std::size_t> match_ipv4(std::string_view text);

// A word character of the patterns ("\w"): an ASCII letter, digit or underscore.
bool is_word_char(char c);
// White space of the patterns ("\s"): the ASCII blanks and line ends, and \x1c to \x1f.
bool is_space_char(char c);

}  // namespace dcf::network::mobile::a7672e
