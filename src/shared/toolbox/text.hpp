#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers with the rules the system's texts follow. Views point into the text given.
namespace dcf::toolbox {

// White space: \t \n \v \f \r, \x1c to \x1f, the blank, and the Unicode spaces and line and
// paragraph separators (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), the text read as UTF-8.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);

// The length in bytes of the white-space character that starts at text[pos] (pos < size), or 0.
std::size_t space_at(std::string_view text, std::size_t pos);

// The words between runs of white space; none for a text that is blank.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The lines of a text, without their ends. A line ends at \n, \r, \r\n, \v, \f, \x1c, \x1d,
// \x1e, U+0085, U+2028 or U+2029; a final line end adds no empty line.
std::vector<std::string_view> splitlines(std::string_view text);

// The text without its empty and white-space-only lines (lines as splitlines cuts them), the
// others unchanged and joined by "\n", without a line end after the last.
std::string drop_blank_lines(std::string_view text);

// An integer in decimal: white space around it, an optional sign, digits with single
// underscores between them. dcf::ValueError "invalid literal for int() with base 10: 'x'"
// otherwise (the text quoted as it prints), "int too large to convert: 'x'" beyond 64 bits.
int64_t parse_int(std::string_view text);

// A floating-point number: white space around it, an optional sign, then decimal digits (single
// underscores between digits allowed) with an optional point and exponent, or "nan", "inf",
// "infinity" in any case. Too large gives an infinity, too small zero. dcf::ValueError
// "could not convert string to float: 'x'" otherwise.
double parse_float(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(const std::vector<std::string_view>& parts, std::string_view separator);

// ASCII letters only; other bytes stay as they are.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// The strict UTF-8 check of every text the system decodes (no surrogates, no overlong forms,
// nothing above U+10FFFF): dcf::ValueError "'utf-8' codec can't decode byte 0xff in position 3:
// invalid start byte" for the first bad byte.
void check_utf8(std::string_view text);

}  // namespace dcf::toolbox
