// Shared pieces of the fuzz programs: a property check that stops the run,
// the input as text or bytes, and a stream reader over the input for the
// frame readers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "vyr/base/bytes.h"
#include "vyr/base/json.h"
#include "vyr/quic/quic.h"

// A broken property is a finding like a crash: report it and abort, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline vyr::ByteView bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// The receiving half of a stream that holds the input and then ends.
// Records the largest read asked for, so that a target can check that a
// reader refuses a length before it asks for (and allocates) the body.
class InputStream {
 public:
  explicit InputStream(vyr::ByteView data) : data_(data) {}

  asio::awaitable<vyr::quic::Result<vyr::Bytes>> read_exact(std::size_t n) {
    largest_read_ = std::max(largest_read_, n);
    if (data_.size() - pos_ < n) {
      pos_ = data_.size();
      co_return std::unexpected(vyr::quic::Error{"stream finished early"});
    }
    vyr::Bytes out(data_.begin() + pos_, data_.begin() + pos_ + n);
    pos_ += n;
    co_return out;
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t largest_read() const { return largest_read_; }
  void reset_largest_read() { largest_read_ = 0; }

 private:
  vyr::ByteView data_;
  std::size_t pos_ = 0;
  std::size_t largest_read_ = 0;
};

// The value nlohmann's DOM parser would build from the same text: a repeated
// member name keeps the place of its first occurrence and its last value.
inline vyr::json::Value folded(const vyr::json::Value& v) {
  using vyr::json::Value;
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(folded(e));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, e] : v.items()) out[k] = folded(e);
    return out;
  }
  return v;
}

// Runs a coroutine to its end and gives its result. The readers here never
// wait, so one io_context serves every run.
template <class T>
T run(asio::awaitable<T> task) {
  static asio::io_context io;
  io.restart();
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

}  // namespace fuzz
