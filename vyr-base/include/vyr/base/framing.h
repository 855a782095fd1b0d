// The one framing of every byte stream the system speaks (the pairing and
// seed-proof streams, the client frame stream): the body's length as 4
// bytes, unsigned 32-bit big-endian, then the body. Nothing else: no
// header besides the length, no checksum, no end marker. Each format
// chooses its own limit and words its own errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "vyr/base/byte_stream.h"
#include "vyr/base/bytes.h"

namespace vyr::framing {

inline constexpr std::size_t kLengthBytes = 4;

// The length header of a body of n bytes (n below 4 GiB).
inline std::array<std::uint8_t, kLengthBytes> header(std::size_t n) {
  return u32_be(static_cast<std::uint32_t>(n));
}

// Whether a body of n bytes is within a format's limit: 1 to limit bytes.
constexpr bool length_ok(std::size_t n, std::size_t limit) { return n != 0 && n <= limit; }

// The header and the body in one buffer, for a single write.
inline Bytes framed(ByteView body) {
  Bytes out;
  out.reserve(kLengthBytes + body.size());
  const auto head = header(body.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Why a frame could not be read.
template <class E>
struct ReadError {
  enum class Step {
    Length,   // the 4 length bytes did not arrive
    Refused,  // the length is 0 or above the limit; nothing more was read
    Body,     // the body did not arrive
  };
  Step step = Step::Length;
  std::uint32_t length = 0;  // the announced length (Refused, Body)
  std::optional<E> cause;    // the stream's error (Length, Body)
};

// Why a frame could not be written.
template <class E>
struct WriteError {
  enum class Step { Length, Body };
  Step step = Step::Length;
  E cause;
};

template <stream::ExactReader R>
using ReadResult = std::expected<Bytes, ReadError<stream::read_error_t<R>>>;
template <stream::SendHalf S>
using WriteResult = std::expected<void, WriteError<stream::write_error_t<S>>>;

// One frame's body of 1 to limit bytes. A refused length leaves the
// announced body on the stream and allocates nothing for it.
template <stream::ExactReader Recv>
asio::awaitable<ReadResult<Recv>> read_frame(Recv& recv, std::size_t limit) {
  using Error = ReadError<stream::read_error_t<Recv>>;
  auto head = co_await recv.read_exact(kLengthBytes);
  if (!head) co_return std::unexpected(Error{Error::Step::Length, 0, std::move(head.error())});
  const std::uint32_t n = get_u32_be(head->data());
  if (!length_ok(n, limit)) co_return std::unexpected(Error{Error::Step::Refused, n, std::nullopt});
  auto body = co_await recv.read_exact(n);
  if (!body) co_return std::unexpected(Error{Error::Step::Body, n, std::move(body.error())});
  co_return std::move(*body);
}

// The length, then the body, as two writes; after a failed length write the
// body is not written. Checks no limit: a body is sent with its true length.
template <stream::SendHalf Send>
asio::awaitable<WriteResult<Send>> write_frame(Send& send, ByteView body) {
  using Error = WriteError<stream::write_error_t<Send>>;
  const auto head = header(body.size());
  const ByteView head_view(head);
  auto wrote_head = co_await send.write_all(head_view);
  if (!wrote_head) co_return std::unexpected(Error{Error::Step::Length, std::move(wrote_head.error())});
  auto wrote_body = co_await send.write_all(body);
  if (!wrote_body) co_return std::unexpected(Error{Error::Step::Body, std::move(wrote_body.error())});
  co_return WriteResult<Send>{};
}

}  // namespace vyr::framing
