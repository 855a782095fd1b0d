// Test sinks and a reader for the client frame stream.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "vyr/base/bytes.h"
#include "vyr/base/json.h"
#include "vyr/daemon/codec.h"

namespace vyr::testing {

// Records every call; fails the write numbered fail_write (from 0) or the
// flush, and may accept at most max_accept bytes per write.
class ScriptedWriter : public codec::Writer {
 public:
  int fail_write = -1;
  bool fail_flush = false;
  std::size_t max_accept = SIZE_MAX;
  int writes = 0;
  int flushes = 0;
  Bytes data;

  IoResult<std::size_t> write(ByteView d) override {
    if (writes++ == fail_write) return std::unexpected(IoError::of(ErrorKind::Other, "pipe broken"));
    const std::size_t n = std::min(d.size(), max_accept);
    data.insert(data.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  IoStatus flush() override {
    ++flushes;
    if (fail_flush) return std::unexpected(IoError::of(ErrorKind::Other, "flush failed"));
    return {};
  }
};

// Splits a frame stream into its envelopes; fails the test on a torn frame.
inline std::vector<json::Value> read_frames(const Bytes& stream) {
  std::vector<json::Value> out;
  ByteReader r(stream);
  while (!r.empty()) {
    auto len = r.u32();
    EXPECT_TRUE(len.has_value());
    if (!len) break;
    auto body = r.take(*len);
    EXPECT_TRUE(body.has_value()) << "torn frame";
    if (!body) break;
    auto v = json::parse_strict(as_text(*body));
    EXPECT_TRUE(v.has_value());
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace vyr::testing
