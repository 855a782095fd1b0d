/*
 * Derives the rendezvous key for a subnet and step as SHA-256 over a fixed label, then the
 * length-prefixed subnet name, then the step as 8 big-endian bytes.
 */
#include "vyr/net/pairing/rendezvous.h"

#include <limits>

#include "vyr/base/bytes.h"
#include "vyr/base/crypto.h"
#include "vyr/base/error.h"

namespace vyr::rendezvous {

Key rendezvous_key(std::string_view subnet, std::uint64_t step) {
  // A name whose size does not fit in a uint32 stops the process instead of producing a key.
  if (subnet.size() > std::numeric_limits<std::uint32_t>::max())
    fatal("rendezvous: subnet name longer than 4 GiB");
  Bytes tail;
  put_field(tail, subnet);
  put_u64_be(tail, step);
  return crypto::Sha256().update(kRendezvousLabel).update(tail).finish();
}

}  // namespace vyr::rendezvous
