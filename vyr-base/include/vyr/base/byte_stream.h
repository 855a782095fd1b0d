// The shapes of the asynchronous byte-stream halves that the wire formats
// run over: the QUIC layer's SendStream and RecvStream, or a test's
// in-memory double. Each operation completes with a std::expected whose
// error is the stream's own (for the QUIC layer, quic::Error).
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "vyr/base/bytes.h"

namespace vyr::stream {

// The value an awaitable completes with.
template <class A>
struct awaited;
template <class T, class Executor>
struct awaited<asio::awaitable<T, Executor>> {
  using type = T;
};
template <class A>
using awaited_t = typename awaited<A>::type;

// std::expected<V, E> for some error E.
template <class T, class V>
concept ExpectedOf = requires { typename T::error_type; } &&
                     std::same_as<T, std::expected<V, typename T::error_type>>;

// read_exact(n): exactly n bytes, or an error when the stream failed or
// ended first.
template <class R>
concept ExactReader = requires(R& r, std::size_t n) {
  requires ExpectedOf<awaited_t<decltype(r.read_exact(n))>, Bytes>;
};

// read_chunk(max): the next chunk of at most max bytes as it arrived, none
// at the end of the stream, or an error.
template <class R>
concept ChunkSource = requires(R& r, std::size_t max) {
  requires ExpectedOf<awaited_t<decltype(r.read_chunk(max))>, std::optional<Bytes>>;
};

// write_all(bytes): takes all of them, or an error; finish(): ends the
// sending direction.
template <class S>
concept SendHalf = requires(S& s, ByteView bytes) {
  requires ExpectedOf<awaited_t<decltype(s.write_all(bytes))>, void>;
  requires ExpectedOf<awaited_t<decltype(s.finish())>, void>;
};

template <ExactReader R>
using read_error_t = typename awaited_t<decltype(std::declval<R&>().read_exact(std::size_t{}))>::error_type;
template <SendHalf S>
using write_error_t = typename awaited_t<decltype(std::declval<S&>().write_all(ByteView{}))>::error_type;

}  // namespace vyr::stream
