// The seed-proof frame reader, fed the input as a stream that then ends.
// Frames are read until the reader gives none, once with the exchange's
// limit and once with a small limit that the input picks. Each frame read
// is the input's next 4-byte length and that many bytes, 1 <= length <=
// limit; the reader never asks for more than the limit, so a refused
// length allocates nothing; a refused length consumes just its 4 bytes and
// the next read starts at the announced body; a frame is missed only when
// the stream runs out inside it.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/daemon/seedproofx_wire.h"

namespace {

asio::awaitable<bool> read_all(vyr::ByteView input, std::size_t limit) {
  fuzz::InputStream stream(input);
  for (;;) {
    const std::size_t start = stream.position();
    const auto body = co_await vyr::seedproofx::read_proof_frame(stream, limit);
    FUZZ_CHECK(stream.largest_read() <= std::max<std::size_t>(limit, 4));
    const std::size_t left = input.size() - start;
    if (!body) {
      if (left < 4) co_return true;
      const std::uint32_t n = vyr::get_u32_be(input.data() + start);
      if (n == 0 || n > limit) {
        // The announced body stays on the stream for the next read.
        FUZZ_CHECK(stream.position() == start + 4);
        continue;
      }
      FUZZ_CHECK(left - 4 < n);  // the body was cut short
      co_return true;
    }
    FUZZ_CHECK(left >= 4);
    const std::uint32_t n = vyr::get_u32_be(input.data() + start);
    FUZZ_CHECK(n >= 1 && n <= limit && body->size() == n);
    FUZZ_CHECK(std::equal(body->begin(), body->end(), input.begin() + start + 4));
    FUZZ_CHECK(stream.position() == start + 4 + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr::ByteView input = fuzz::bytes_of(data, size);
  fuzz::run(read_all(input, vyr::seedproofx::kFrameLimit));
  if (size > 0) fuzz::run(read_all(input.subspan(1), 1 + data[0]));
  return 0;
}
