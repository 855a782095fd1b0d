// Where a host's presence events and stream data go when a local client is
// attached: the client's byte stream behind a lock of its own.
#pragma once

#include <memory>
#include <mutex>

#include "vyr/daemon/codec.h"
#include "vyr/daemon/frame.h"

namespace vyr::nethost {

// Shared by every log and buffer it is attached to; each frame is written
// whole under the sink's lock, so frames never interleave byte-wise.
class ClientSink {
 public:
  explicit ClientSink(std::unique_ptr<codec::Writer> writer) : writer_(std::move(writer)) {}

  IoStatus write_frame(const frame::Envelope& envelope) {
    std::lock_guard guard(mutex_);
    return codec::write_frame(*writer_, envelope);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<codec::Writer> writer_;
};

// A frame for an attached sink; a failed write leaves the sink attached and
// is not reported.
inline void forward(const std::shared_ptr<ClientSink>& sink, const frame::Envelope& envelope) {
  (void)sink->write_frame(envelope);
}

}  // namespace vyr::nethost
