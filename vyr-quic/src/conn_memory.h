// The allocator that ngtcp2 gets for its connections.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace vyr::quic::detail {

// ngtcp2 gives every connection pools and sorted lists whose blocks
// (4 to 12 KiB) an idle connection barely uses. The whole pages inside a
// fresh block are returned to the kernel before ngtcp2 gets it, so only the
// pages it writes are backed by memory.
const ngtcp2_mem* conn_memory();

}  // namespace vyr::quic::detail
