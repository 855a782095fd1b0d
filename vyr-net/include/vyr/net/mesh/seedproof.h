// Mesh seed proofs: the key derived from a subnet seed, the tag that proves
// knowledge of it on one connection, and the messages that carry the tags.
// Nothing here keeps state; every function may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyr/base/bytes.h"
#include "vyr/proto/identity.h"

namespace vyr::seedproof {

inline constexpr std::size_t MK_LEN = 32;
using Mk = std::array<std::uint8_t, MK_LEN>;
using Tag = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;

// Opens the HKDF info of the mesh key.
inline constexpr std::string_view kMeshKeyLabel = "vyr-core/mesh/mk/v1";
static_assert(kMeshKeyLabel.size() == 19);
// Opens the HMAC input of every proof tag.
inline constexpr std::string_view kSeedProofLabel = "vyr-core/mesh/seedproof/v1";
static_assert(kSeedProofLabel.size() == 26);
inline constexpr std::string_view kDialerRoleName = "dialer";
static_assert(kDialerRoleName.size() == 6);
inline constexpr std::string_view kAcceptorRoleName = "acceptor";
static_assert(kAcceptorRoleName.size() == 8);

// The role of the party whose tag is computed or checked.
enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };

// The role name that enters the tag (6 or 8 ASCII bytes).
std::string_view name(SeedProofRole role);

// What both sides of a connection feed into the tag of one seed.
struct SeedProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  identity::NodePublicKey dialer_id;
  identity::NodePublicKey acceptor_id;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

// HKDF-SHA-256 without salt over the seed, info = label || LP(name) || epoch.
Mk derive_mk(ByteView seed, std::string_view subnet, std::uint64_t epoch);

// HMAC-SHA-256 under MK of the label, the sender's role name and the context.
Tag proof_tag(const SeedProofContext& ctx, const Mk& mk, SeedProofRole role);

// Constant-time check of a received tag of any length against proof_tag.
bool verify_proof(const SeedProofContext& ctx, const Mk& mk, SeedProofRole role, ByteView tag);

struct ProofEntry {
  std::uint64_t epoch = 0;
  Tag tag{};
  bool operator==(const ProofEntry&) const = default;
};

// One message of the exchange; the kind byte is the variant's index.
struct SeedProofMessage {
  struct Nonce {
    seedproof::Nonce value{};
    bool operator==(const Nonce&) const = default;
  };
  struct Tag {
    seedproof::Tag value{};
    bool operator==(const Tag&) const = default;
  };
  struct Offer {
    seedproof::Nonce nonce{};
    std::vector<std::string> names;
    bool operator==(const Offer&) const = default;
  };
  struct Proofs {
    std::vector<ProofEntry> entries;
    bool operator==(const Proofs&) const = default;
  };

  std::variant<Nonce, Tag, Offer, Proofs> body;

  bool operator==(const SeedProofMessage&) const = default;

  // Writes what it is given, also more than two proof entries.
  Bytes encode() const;
  // Exactly one well-formed message, or none.
  static std::optional<SeedProofMessage> decode(ByteView bytes);
};

// Most proof entries a message may carry (current and previous seed).
inline constexpr std::uint32_t kMaxProofEntries = 2;
// Names reserved up front at most, whatever count an Offer announces.
inline constexpr std::size_t kOfferReserveCap = 64;

}  // namespace vyr::seedproof
