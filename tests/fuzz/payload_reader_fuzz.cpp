// The payload reader and the value codec on arbitrary input. The first byte gives a count of
// read operations, the next bytes the operations (kind in the low two bits, width above), the rest
// is the payload. Reads never pass the length or the data, a failed read moves nothing, and a
// value the encoder writes reads back as itself where the reader's signed form can hold it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/codec.hpp"
#include "src/evse/whitebeet/payload_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"

using dcf::evse::whitebeet::ByteView;
using dcf::evse::whitebeet::PayloadReader;
using dcf::evse::whitebeet::PhysicalValue;
using dcf::fuzz::require;

namespace {

void check_codec(const uint8_t* data, size_t size) {
  if (size < 8) {
    return;
  }
  std::int64_t value = 0;
  std::memcpy(&value, data, sizeof value);
  try {
    const auto field = dcf::evse::whitebeet::value_to_exponential(value);
    require(value >= 0, "a negative value was written");
    PayloadReader reader(field);
    const PhysicalValue read = reader.read_exponential();
    const int number = field[0] << 8 | field[1];
    if (number <= 32767) {
      require(std::holds_alternative<std::int64_t>(read) && std::get<std::int64_t>(read) == value,
              "a written value reads back differently");
    }
  } catch (const dcf::OverflowError&) {
    std::int64_t number = value;
    for (int power = 0; power < 3 && number != 0 && number % 10 == 0; ++power) {
      number /= 10;
    }
    require(number < 0 || number > 65535, "a value that fits was refused");
  }
  double real = 0;
  std::memcpy(&real, data, sizeof real);
  try {
    dcf::evse::whitebeet::value_to_exponential(real);
  } catch (const dcf::OverflowError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_codec(data, size);
  if (size == 0) {
    return 0;
  }
  const size_t ops = std::min<size_t>(data[0] % 16, size - 1);
  const ByteView payload(data + 1 + ops, size - 1 - ops);
  // The length claimed by the caller may exceed the data.
  const size_t length = payload.size() + (data[0] >> 4 & 1);
  PayloadReader reader(payload, length);
  for (size_t i = 0; i < ops; ++i) {
    const uint8_t op = data[1 + i];
    const size_t width = op >> 2;
    const size_t before = reader.bytes_read();
    try {
      switch (op & 3) {
        case 0:
          reader.read_int(width);
          break;
        case 1:
          reader.read_int_signed(width);
          break;
        case 2: {
          const PhysicalValue value = reader.read_exponential();
          const int8_t power = static_cast<int8_t>(payload[reader.bytes_read() - 1]);
          require(std::holds_alternative<double>(value) == (power < 0), "the result's kind");
          break;
        }
        default:
          require(reader.read_bytes(width).size() == width, "read_bytes gave another count");
          break;
      }
    } catch (const dcf::evse::comm_module::Warning&) {
      require(reader.bytes_read() == before, "a failed read moved the cursor");
    } catch (const dcf::OverflowError&) {
      require(reader.bytes_read() == before, "a failed read moved the cursor");
    }
    require(reader.bytes_read() <= payload.size() && reader.bytes_read() <= length,
            "the cursor passed the payload");
  }
  try {
    reader.finalize();
    require(reader.bytes_read() == length, "finalize passed with bytes left");
  } catch (const dcf::evse::comm_module::Warning&) {
    require(reader.bytes_read() != length, "finalize failed with nothing left");
  }
  return 0;
}
