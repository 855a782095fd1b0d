/*
 * Serializes an envelope to JSON and writes it through a Writer as a length-prefixed frame.
 * write_all keeps writing until the buffer is used up, retries interrupted writes and treats a
 * zero-byte write as an error. write_frame writes the header, then the body, then flushes.
 * MemoryWriter gathers written bytes in memory and counts flushes.
 */
#include "vyr/daemon/codec.h"

#include <algorithm>
#include <string>

#include "vyr/base/framing.h"
#include "vyr/base/json.h"

namespace vyr::codec {

IoStatus write_all(Writer& w, ByteView data) {
  while (!data.empty()) {
    auto n = w.write(data);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this check a writer that keeps returning zero would make the loop spin forever.
    if (*n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    // The min keeps a writer that reports more bytes than it was given from slicing past the end.
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

IoStatus write_frame(Writer& w, const frame::Envelope& envelope) {
  std::string body;
  try {
    // Strict: a text that is not valid UTF-8 is refused, not altered.
    body = envelope.to_json().dump(-1, ' ', false, json::Value::error_handler_t::strict);
  } catch (const json::Value::exception& e) {
    return std::unexpected(IoError::of(ErrorKind::InvalidData, e.what()));
  }
  // A JSON text is never empty, so only the upper bound can refuse it.
  if (!framing::length_ok(body.size(), kMaxFrameBody)) {
    return std::unexpected(
        IoError::of(ErrorKind::InvalidData, "frame too large: " + std::to_string(body.size()) + " bytes"));
  }
  const auto len = framing::header(body.size());
  // The header is written first, so a failure here leaves no body bytes on the stream.
  if (auto s = write_all(w, len); !s) return s;
  if (auto s = write_all(w, as_bytes(body)); !s) return s;
  return w.flush();
}

IoResult<std::size_t> MemoryWriter::write(ByteView data) {
  data_.insert(data_.end(), data.begin(), data.end());
  return data.size();
}

IoStatus MemoryWriter::flush() {
  ++flushes_;
  return {};
}

}  // namespace vyr::codec
