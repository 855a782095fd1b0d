// The attachment store loader (attachment.json). The system never writes
// the file, so the program writes the set that was read in both accepted
// forms ({"detached": [...]} and [[...]]) and checks that each reads back
// to the same set, and that a non-empty set came from one strict JSON value.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/json.h"
#include "vyr/store/attachment.h"

using vyr::attachment::AttachmentStore;
using vyr::json::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const AttachmentStore store = AttachmentStore::parse(text);
  if (store.detached.empty()) return 0;
  FUZZ_CHECK(vyr::json::parse_strict(text).has_value());

  Value names = Value::array();
  // Reversed, and the first name twice: order and repeats do not count.
  for (auto it = store.detached.rbegin(); it != store.detached.rend(); ++it) names.push_back(*it);
  names.push_back(*store.detached.begin());
  Value object = Value::object();
  object["detached"] = names;
  FUZZ_CHECK(AttachmentStore::parse(vyr::json::dump_pretty(object)).detached == store.detached);
  FUZZ_CHECK(AttachmentStore::parse(vyr::json::dump_compact(Value::array({names}))).detached ==
             store.detached);
  for (const std::string& name : store.detached) FUZZ_CHECK(store.is_detached(name));
  return 0;
}
