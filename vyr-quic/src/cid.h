// Connection ids as map keys: the datagrams of a connection are routed by
// the destination id they carry.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyr::quic::detail {

struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  static CidKey of(const std::uint8_t* p, std::size_t n) {
    CidKey k;
    k.len = static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
    std::memcpy(k.data.data(), p, k.len);
    return k;
  }
  bool operator==(const CidKey&) const = default;
};

struct CidHash {
  // Connection ids are random; their first bytes hash well enough.
  std::size_t operator()(const CidKey& k) const noexcept {
    std::uint64_t h = 0;
    std::memcpy(&h, k.data.data(), sizeof h);
    return static_cast<std::size_t>(h ^ k.len);
  }
};

}  // namespace vyr::quic::detail
