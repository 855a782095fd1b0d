// The roster store loader and writer (roster.json). The file's text is not
// canonical (white space, escapes, member order, the array form), the
// writer's is: an accepted text T gives a store S whose written text W
// reads back to S, and W is a fixed point (reading and writing W gives W).
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/json.h"
#include "vyr/store/roster.h"

using vyr::roster::RosterStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const RosterStore store = RosterStore::parse(text);
  const std::string written = store.to_json_text();
  if (store.members.empty() && store.tombstones.empty()) {
    FUZZ_CHECK(written == "{\n  \"members\": [],\n  \"tombstones\": []\n}");
    return 0;
  }
  FUZZ_CHECK(vyr::json::parse_strict(text).has_value());
  const RosterStore again = RosterStore::parse(written);
  FUZZ_CHECK(again == store);
  FUZZ_CHECK(again.to_json_text() == written);
  return 0;
}
