#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dcf::webserver::framework {

// A chunked request body read from the bytes that begin it, as far as they go.
struct ChunkedBody {
  enum class State { Incomplete, Whole, Refused };
  State state = State::Incomplete;
  // Whole: how many bytes the body takes, its last chunk and trailer section included.
  std::size_t size = 0;
  // Whole: the same body in its plainest form, one chunk of all its data and the last chunk,
  // without extensions or trailers, which any reader of chunks takes alike.
  std::string plain;
  // Refused: 400 when it is malformed, 413 when its data would exceed the limit (or its chunks'
  // lines and trailers would take more than a short allowance beside it).
  int refusal = 0;
};

// Reads the chunked body at the start of `bytes`, whose data may take at most `limit` bytes.
ChunkedBody read_chunked(std::string_view bytes, std::size_t limit);

// The most bytes that a chunked body with at most `limit` bytes of data may take.
std::size_t most_chunked_bytes(std::size_t limit);

}  // namespace dcf::webserver::framework
