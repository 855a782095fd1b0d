// The subnet store loader (subnet.json). The system never writes the file,
// so the program writes what was read in both forms the loader accepts (the
// objects, and the arrays of field values) and checks:
// - each form reads back to the same records, in file order;
// - a non-empty store came from text that is one strict JSON value;
// - a record's seed bytes exist exactly when seed_hex is 40 hex digits of
//   either case, and are those digits.
#include <cctype>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/json.h"
#include "vyr/store/subnet.h"

namespace {

using vyr::json::Value;
using vyr::subnet::SubnetRecord;
using vyr::subnet::SubnetStore;

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value as_object(const SubnetStore& store) {
  Value list = Value::array();
  for (const SubnetRecord& r : store.subnets) {
    Value o = Value::object();
    o["name"] = r.name;
    o["seed_hex"] = r.seed_hex;
    o["epoch"] = r.epoch;
    if (r.prev_seed_hex) o["prev_seed_hex"] = *r.prev_seed_hex;
    o["user"] = optional_text(r.user);
    o["created"] = r.created;
    o["hide_new_endpoints"] = r.hide_new_endpoints;
    list.push_back(std::move(o));
  }
  Value top = Value::object();
  top["subnets"] = std::move(list);
  return top;
}

Value as_arrays(const SubnetStore& store) {
  Value list = Value::array();
  for (const SubnetRecord& r : store.subnets) {
    Value a = Value::array({Value(r.name), Value(r.seed_hex), Value(r.epoch),
                            optional_text(r.prev_seed_hex), optional_text(r.user), Value(r.created)});
    // The six-value form leaves the flag false.
    if (r.hide_new_endpoints) a.push_back(true);
    list.push_back(std::move(a));
  }
  return Value::array({std::move(list)});
}

bool same(const SubnetStore& a, const SubnetStore& b) { return a.subnets == b.subnets; }

bool is_seed_hex(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const SubnetStore store = SubnetStore::parse(text);
  if (store.subnets.empty()) return 0;
  FUZZ_CHECK(vyr::json::parse_strict(text).has_value());

  FUZZ_CHECK(same(SubnetStore::parse(vyr::json::dump_pretty(as_object(store))), store));
  FUZZ_CHECK(same(SubnetStore::parse(vyr::json::dump_compact(as_arrays(store))), store));

  for (const SubnetRecord& r : store.subnets) {
    const auto seed = r.seed_bytes();
    FUZZ_CHECK(seed.has_value() == is_seed_hex(r.seed_hex));
    if (seed) {
      std::string lower = r.seed_hex;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(vyr::hex_lower(*seed) == lower);
    }
  }
  return 0;
}
