// The peer-address store loader and writer (peer-addrs.json). The file's
// text is not canonical (white space, escapes, key order, a key given
// twice, the array form), the writer's is: an accepted text gives a store
// whose written text reads back to the same store (values and their member
// order included) and is a fixed point of read-then-write.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/json.h"
#include "vyr/store/peeraddrs.h"

using vyr::peeraddrs::PeerAddrStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const PeerAddrStore store = PeerAddrStore::parse(text);
  const std::string written = store.to_json_text();
  if (store.addrs.empty()) {
    FUZZ_CHECK(written == "{\n  \"addrs\": {}\n}");
    return 0;
  }
  FUZZ_CHECK(vyr::json::parse_strict(text).has_value());
  const PeerAddrStore again = PeerAddrStore::parse(written);
  FUZZ_CHECK(again == store);
  FUZZ_CHECK(again.to_json_text() == written);
  // Setting a stored value again changes nothing (for now only checked on
  // values without a repeated member name, which equal does not match).
  PeerAddrStore copy = again;
  for (const auto& [key, value] : store.addrs)
    if (fuzz::folded(value) == value) FUZZ_CHECK(!copy.set(key, value));
  return 0;
}
