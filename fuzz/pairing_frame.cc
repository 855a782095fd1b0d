// The pairing frame reader, fed the input as a stream that then ends.
// Frames are read until the first error. Each message read is what the
// decoder makes of the input's next 4-byte length and that many bytes,
// 1 <= length <= 65,536; a length out of range is refused with its value
// in the text before the body is asked for (so nothing is allocated for
// it); an early end is an I/O error "read len: " or "read body: ".
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/net/pairing/wire.h"

using namespace vyr::wire;

namespace {

asio::awaitable<bool> read_all(vyr::ByteView input) {
  fuzz::InputStream stream(input);
  for (;;) {
    const std::size_t start = stream.position();
    const std::size_t left = input.size() - start;
    auto got = co_await read_pairing_frame(stream);
    FUZZ_CHECK(stream.largest_read() <= std::max<std::size_t>(MAX_PAIRING_FRAME_LEN, 4));
    if (left < 4) {
      FUZZ_CHECK(!got && got.error().kind == PairingError::Kind::Io && got.error().text.starts_with("read len: "));
      co_return true;
    }
    const std::uint32_t n = vyr::get_u32_be(input.data() + start);
    if (n == 0 || n > MAX_PAIRING_FRAME_LEN) {
      FUZZ_CHECK(!got && got.error() == PairingError::protocol("frame length " + std::to_string(n) + " out of range"));
      FUZZ_CHECK(stream.position() == start + 4);
      co_return true;
    }
    if (left - 4 < n) {
      FUZZ_CHECK(!got && got.error().kind == PairingError::Kind::Io && got.error().text.starts_with("read body: "));
      co_return true;
    }
    FUZZ_CHECK(stream.position() == start + 4 + n);
    const auto expected = decode_message(input.subspan(start + 4, n));
    FUZZ_CHECK(got.has_value() == expected.has_value());
    if (!got) {
      FUZZ_CHECK(got.error() == expected.error());
      co_return true;
    }
    FUZZ_CHECK(*got == *expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run(read_all(fuzz::bytes_of(data, size)));
  return 0;
}
