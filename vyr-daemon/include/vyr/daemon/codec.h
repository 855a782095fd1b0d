// The client frame stream: a 4-byte big-endian body length, then the compact
// JSON of one envelope. Only the writing side exists here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vyr/base/bytes.h"
#include "vyr/base/error.h"
#include "vyr/daemon/frame.h"

namespace vyr::codec {

// The largest body a frame may carry; one byte more is refused.
inline constexpr std::size_t kMaxFrameBody = 16 * 1024 * 1024;

// A byte sink with write and flush: what an embedding program implements for
// its client transport (a named pipe, a socket, a file).
class Writer {
 public:
  virtual ~Writer() = default;
  // Accepts a prefix of data and returns its length; 0 only for empty data.
  virtual IoResult<std::size_t> write(ByteView data) = 0;
  virtual IoStatus flush() = 0;
};

// Writes all of data, retrying short and interrupted writes.
IoStatus write_all(Writer& w, ByteView data);

// Serialises the envelope in memory, refuses a body over kMaxFrameBody before
// touching the sink, then writes the length, the body and flushes. The first
// error is returned as it is; bytes already written stay written.
IoStatus write_frame(Writer& w, const frame::Envelope& envelope);

// Keeps every byte in memory.
class MemoryWriter : public Writer {
 public:
  IoResult<std::size_t> write(ByteView data) override;
  IoStatus flush() override;

  const Bytes& data() const { return data_; }
  std::size_t flushes() const { return flushes_; }

 private:
  Bytes data_;
  std::size_t flushes_ = 0;
};

}  // namespace vyr::codec
