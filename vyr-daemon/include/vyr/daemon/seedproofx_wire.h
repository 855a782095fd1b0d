// What travels on the seed-proof exchange's stream besides the messages of
// seedproof.h: the frames that carry every body, the roster lists that one
// node's snapshot produces and the other's merge consumes, and the re-seed
// entries that push a current seed. The exchange itself is seedproofx.h.
// Nothing here reports a text or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "vyr/base/byte_stream.h"
#include "vyr/base/bytes.h"
#include "vyr/base/framing.h"
#include "vyr/net/roster_wire.h"
#include "vyr/quic/quic.h"
#include "vyr/store/roster.h"

namespace vyr::seedproofx {

using roster::RosterEntry;
using roster::Tombstone;

// Largest frame body the exchange reads.
inline constexpr std::size_t kFrameLimit = 65536;

// The length and the body in one write, so that a frame leaves in one packet
// where it fits; the stream's error when it refused them.
asio::awaitable<quic::Result<void>> write_proof_frame(quic::SendStream& send, ByteView body);

// One frame body of 1..limit bytes, or why there is none: a stream error or
// an early end (with the stream's error), or a refused length (then nothing
// of the body is read or allocated). Recv is the QUIC layer's RecvStream or
// any reader of the same shape.
template <stream::ExactReader Recv>
asio::awaitable<framing::ReadResult<Recv>> read_proof_frame(Recv& recv, std::size_t limit) {
  co_return co_await framing::read_frame(recv, limit);
}

using roster_wire::RosterLists;

// One seed push: the sender's current seed of a subnet.
struct ReseedEntry {
  std::string subnet;
  Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const ReseedEntry&) const = default;
};

// Every field as a u32 count and its bytes; the roster lists in their wire
// form (roster_wire.h) with each entry's subnet. The decoders take exactly
// one well-formed body (no byte left over) or give none, and reserve nothing
// from the counts they read.
Bytes encode_roster_lists(const std::vector<RosterEntry>& members, const std::vector<Tombstone>& tombstones);
std::optional<RosterLists> decode_roster_lists(ByteView body);
Bytes encode_reseed_entries(const std::vector<ReseedEntry>& entries);
std::optional<std::vector<ReseedEntry>> decode_reseed_entries(ByteView body);

}  // namespace vyr::seedproofx
