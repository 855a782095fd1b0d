/*
 * Derives a mesh key per subnet and epoch from a seed with HKDF-SHA-256, then computes and checks
 * role-specific HMAC tags over a handshake context. It also encodes and decodes the exchange's
 * four message kinds, each prefixed by a one-byte kind. The role name is hashed into each tag, so
 * a dialer's tag never verifies as an acceptor's. Decoding is strict: a short field or any
 * trailing byte refuses the whole message.
 */
#include "vyr/net/mesh/seedproof.h"

#include <algorithm>

#include "vyr/base/crypto.h"
#include "vyr/base/error.h"

namespace vyr::seedproof {

std::string_view name(SeedProofRole role) {
  return role == SeedProofRole::Dialer ? kDialerRoleName : kAcceptorRoleName;
}

// HKDF info is the label, the subnet as a u32-length-prefixed field, and the epoch as 8 big-endian
// bytes, with an empty salt. The reserve matches exactly that size. The length prefix keeps the
// subnet's bytes from running into the epoch's.
Mk derive_mk(ByteView seed, std::string_view subnet, std::uint64_t epoch) {
  Bytes info;
  info.reserve(kMeshKeyLabel.size() + 4 + subnet.size() + 8);
  put_bytes(info, as_bytes(kMeshKeyLabel));
  put_field(info, subnet);
  put_u64_be(info, epoch);
  Bytes okm = crypto::hkdf_sha256(seed, {}, info, MK_LEN);
  if (okm.size() != MK_LEN) fatal("MK_LEN is a valid HKDF-SHA-256 output length");
  Mk mk;
  std::copy(okm.begin(), okm.end(), mk.begin());
  // Clears the intermediate copy once the key is in mk.
  crypto::wipe(okm);
  return mk;
}

// Both sides must feed these fields in exactly this order to arrive at the same tag.
Tag proof_tag(const SeedProofContext& ctx, const Mk& mk, SeedProofRole role) {
  crypto::HmacSha256 mac(mk);
  mac.update(kSeedProofLabel);
  mac.update(name(role));
  mac.update_field(ctx.subnet);
  mac.update(u64_be(ctx.epoch));
  mac.update(ctx.dialer_id.to_bytes());
  mac.update(ctx.acceptor_id.to_bytes());
  mac.update(ctx.dialer_nonce);
  mac.update(ctx.acceptor_nonce);
  return mac.finish();
}

bool verify_proof(const SeedProofContext& ctx, const Mk& mk, SeedProofRole role, ByteView tag) {
  // A tag of the wrong length fails before any MAC is computed. The comparison itself is
  // constant-time.
  if (tag.size() != std::tuple_size_v<Tag>) return false;
  const Tag expected = proof_tag(ctx, mk, role);
  return crypto::ct_equal(expected, tag);
}

namespace {

// Kind bytes 0 to 3 must match the cases in decode.
struct Encoder {
  Bytes& out;
  void operator()(const SeedProofMessage::Nonce& m) {
    out.push_back(0);
    put_bytes(out, m.value);
  }
  void operator()(const SeedProofMessage::Tag& m) {
    out.push_back(1);
    put_bytes(out, m.value);
  }
  void operator()(const SeedProofMessage::Offer& m) {
    out.push_back(2);
    put_bytes(out, m.nonce);
    put_u32_be(out, static_cast<std::uint32_t>(m.names.size()));
    for (const auto& n : m.names) put_field(out, n);
  }
  void operator()(const SeedProofMessage::Proofs& m) {
    out.push_back(3);
    put_u32_be(out, static_cast<std::uint32_t>(m.entries.size()));
    for (const auto& e : m.entries) {
      put_u64_be(out, e.epoch);
      put_bytes(out, e.tag);
    }
  }
};

// Reserves space for no more than kOfferReserveCap names whatever count is claimed. Past that the
// list grows one name at a time, and a short input fails partway through.
std::optional<SeedProofMessage> decode_offer(ByteReader& r) {
  SeedProofMessage::Offer offer;
  auto nonce = r.array<32>();
  auto count = r.u32();
  if (!nonce || !count) return std::nullopt;
  offer.nonce = *nonce;
  offer.names.reserve(std::min<std::size_t>(*count, kOfferReserveCap));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = r.text();
    if (!name) return std::nullopt;
    offer.names.emplace_back(*name);
  }
  if (!r.empty()) return std::nullopt;
  return SeedProofMessage{std::move(offer)};
}

std::optional<SeedProofMessage> decode_proofs(ByteReader& r) {
  auto count = r.u32();
  // Counts above kMaxProofEntries are refused before reserving, so the reservation is bounded.
  if (!count || *count > kMaxProofEntries) return std::nullopt;
  SeedProofMessage::Proofs proofs;
  proofs.entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto epoch = r.u64();
    auto tag = r.array<32>();
    if (!epoch || !tag) return std::nullopt;
    proofs.entries.push_back({*epoch, *tag});
  }
  if (!r.empty()) return std::nullopt;
  return SeedProofMessage{std::move(proofs)};
}

}  // namespace

Bytes SeedProofMessage::encode() const {
  Bytes out;
  std::visit(Encoder{out}, body);
  return out;
}

// The reader starts after the kind byte, and empty input is refused. Nonce and Tag share one
// shape: exactly 32 bytes with nothing after them.
std::optional<SeedProofMessage> SeedProofMessage::decode(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  ByteReader r(bytes.subspan(1));
  switch (bytes[0]) {
    case 0:
    case 1: {
      const auto value = r.array<32>();
      if (!value || !r.empty()) return std::nullopt;
      if (bytes[0] == 0) return SeedProofMessage{Nonce{*value}};
      return SeedProofMessage{Tag{*value}};
    }
    case 2:
      return decode_offer(r);
    case 3:
      return decode_proofs(r);
    default:
      return std::nullopt;
  }
}

}  // namespace vyr::seedproof
