// The strict JSON reader and the two writers.
//
// JSON text is not canonical (white space, escapes, number spellings), so
// the properties are about values:
// - the reader accepts exactly what nlohmann's own parser accepts, less a
//   byte-order mark, nesting beyond kMaxDepth and any text with a NUL byte
//   (where nlohmann stops reading as at the end);
// - an accepted value is nlohmann's own reading of the text once repeated
//   member names are folded the way nlohmann folds them (first place, last
//   value): the reader keeps every member, in text order;
// - the compact text reads back to the same value (repeated names and
//   member order included) and is a fixed point of read-then-write;
// - the pretty text reads back to the same value;
// - json::equal holds between a value and its reading back (once repeated
//   names are folded).
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "vyr/base/json.h"

namespace {

using vyr::json::Value;

// Deepest nesting of arrays and objects in text that nlohmann accepted.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto v = vyr::json::parse_strict(text);

  const bool nlohmann_accepts = Value::accept(text);
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const bool nul = text.find('\0') != std::string_view::npos;
  const bool expected = nlohmann_accepts && !bom && !nul && nesting(text) <= vyr::json::kMaxDepth;
  FUZZ_CHECK(v.has_value() == expected);
  if (!v) return 0;

  FUZZ_CHECK(fuzz::folded(*v) == Value::parse(text));

  const std::string compact = vyr::json::dump_compact(*v);
  const auto from_compact = vyr::json::parse_strict(compact);
  FUZZ_CHECK(from_compact.has_value());
  FUZZ_CHECK(*from_compact == *v);
  FUZZ_CHECK(vyr::json::dump_compact(*from_compact) == compact);
  // Checked on folded values only: on a value with a repeated name, equal
  // currently looks up the first member of that name for every occurrence.
  FUZZ_CHECK(vyr::json::equal(fuzz::folded(*from_compact), fuzz::folded(*v)));

  const std::string pretty = vyr::json::dump_pretty(*v);
  const auto from_pretty = vyr::json::parse_strict(pretty);
  FUZZ_CHECK(from_pretty.has_value());
  FUZZ_CHECK(*from_pretty == *v);
  FUZZ_CHECK(!pretty.ends_with('\n'));
  return 0;
}
