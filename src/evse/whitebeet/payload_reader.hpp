#pragma once

#include <cstddef>
#include <cstdint>

#include "src/evse/whitebeet/codec.hpp"

namespace dcf::evse::whitebeet {

// A cursor over one received payload: big-endian integers, byte strings and exponential fields
// in field order, then a check that nothing was left. Every decoder has a reader of its own.
// The reader views the data: keep it alive while reading. A failed read changes nothing.
class PayloadReader {
 public:
  PayloadReader() = default;
  // Reads at most `length` bytes of `data`; a read past either end fails.
  PayloadReader(ByteView data, std::size_t length) { initialize(data, length); }
  explicit PayloadReader(ByteView data) : PayloadReader(data, data.size()) {}

  // Starts afresh on new data.
  void initialize(ByteView data, std::size_t length);

  // comm_module::Warning "Less payload than expected!" when fewer than `num` bytes are left;
  // dcf::OverflowError for a value that does not fit 64 bits.
  std::uint64_t read_int(std::size_t num);
  std::int64_t read_int_signed(std::size_t num);
  PhysicalValue read_exponential();
  Bytes read_bytes(std::size_t num);
  ByteView read_view(std::size_t num);
  // comm_module::Warning "More payload than expected! (read: 5, length: 7)" when bytes are left.
  void finalize() const;

  std::size_t bytes_read() const { return _read; }
  std::size_t length() const { return _length; }

 private:
  ByteView take(std::size_t num);

  ByteView _data;
  std::size_t _read = 0;
  std::size_t _length = 0;
};

}  // namespace dcf::evse::whitebeet
