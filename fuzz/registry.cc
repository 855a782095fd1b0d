// The registry file reader and writer (registry/<subnet>.json). The file's
// text is not canonical (white space, member order, unknown members, null
// for an absent optional, key order and repeats), the writer's is: an
// accepted document D gives a text W that reads back to D and is a fixed
// point of read-then-write; any text that is not one strict JSON value is
// refused.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/json.h"
#include "vyr/net/registry.h"

using vyr::registry::SubnetRegistry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto doc = SubnetRegistry::parse(text);
  if (!doc) return 0;
  FUZZ_CHECK(vyr::json::parse_strict(text).has_value());
  const std::string written = doc->to_text();
  const auto again = SubnetRegistry::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *doc);
  FUZZ_CHECK(again->to_text() == written);
  return 0;
}
