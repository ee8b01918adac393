#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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

class OpenFile;

// The body as one gzip member at the fastest level (a small board pays for every answer it
// compresses; the fastest level already takes JSON and HTML to a fifth or less).
std::string gzip_fast(std::string_view body);

// The file's content as one gzip member at the fastest level, in a temporary file of `folder`
// that has no name (nothing is left behind, whatever happens to the answer): read, compressed
// and written a buffer at a time, so that an answer of any size costs the process no more memory
// than the compressor's own. dcf::OSError when the file cannot be read or the folder written.
std::shared_ptr<OpenFile> gzip_file_fast(const OpenFile& file, const std::filesystem::path& folder);

}  // namespace dcf::webserver::framework
