#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dcf::webserver::framework {

// Answers shorter than this go as they are: they fit in a packet or two, and compressing them
// would cost the board more time than the network saves.
inline constexpr std::size_t MIN_COMPRESSED_SIZE = 1024;

// Whether an "Accept-Encoding" value takes gzip: the token "gzip" (or "*") with a weight above
// zero. Letter case and spaces do not matter.
bool accepts_gzip(std::string_view accept_encoding);

// Whether a body of this content type and size is worth compressing: text, JSON, JavaScript,
// XML and SVG of at least MIN_COMPRESSED_SIZE bytes.
bool worth_compressing(std::string_view content_type, std::size_t size);

// The body as one gzip member at the fastest level (a small board pays for every answer it
// compresses; the fastest level already takes JSON and HTML to a fifth or less).
std::string gzip_fast(std::string_view body);

}  // namespace dcf::webserver::framework
