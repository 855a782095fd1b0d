// JSON on nlohmann::ordered_json: a strict reader, the record helpers of the
// store loaders, the compact and pretty writers, and an order-blind equality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::json {

using Value = nlohmann::ordered_json;

// Nesting deeper than this is refused by the reader, so that no value read
// from a file or a peer can exhaust the stack of a writer or a comparison.
inline constexpr std::size_t kMaxDepth = 256;

// Exactly one RFC 8259 value with only space, tab, line feed and carriage
// return around it. Refuses invalid UTF-8, a byte-order mark, comments,
// trailing commas and nesting beyond kMaxDepth. Numbers keep their kind:
// non-negative integers that fit u64 are unsigned, negative ones that fit
// i64 signed, everything else floating point.
//
// An object keeps every member in text order, also a name given twice (the
// record helpers refuse that, map readers let the later one win); look
// members up through Record or by iterating, not with find().
std::optional<Value> parse_strict(std::string_view text);

// For values taken whole (addresses, peer-address entries), which carry
// each member name once: every object's repeated names folded into one, the
// later value in the place of the first, at any depth.
void fold_repeated_names(Value& v);
// parse_strict, then fold_repeated_names.
std::optional<Value> parse_value(std::string_view text);

// Compact text: no white space at all.
std::string dump_compact(const Value& v);
// The pretty layout of the files the system writes: two spaces per level,
// ": " after names, "[]" and "{}" for empty containers, line feeds only and
// no line break at the end.
std::string dump_pretty(const Value& v);

// Same type and contents; objects equal in any member order, comparing each
// name once with its later value; an integer never equals a floating-point
// number.
bool equal(const Value& a, const Value& b);

// A u64 that was written as a plain non-negative integer.
std::optional<std::uint64_t> as_u64(const Value& v);

// Maps one record onto its listed fields, from an object (members by name,
// in any order, unknown names skipped, a listed name twice refused) or from
// an array of the field values in order (min_array to max_array values).
// Fields are read by their listed name, so that the order of the list
// matters only to the array form. Reads that meet a missing required field,
// a wrong type or a name that is not listed mark the record failed; check
// failed() once at the end.
class Record {
 public:
  Record(const Value& v, std::initializer_list<std::string_view> fields, std::size_t min_array,
         std::size_t max_array);
  Record(const Value& v, std::initializer_list<std::string_view> fields)
      : Record(v, fields, fields.size(), fields.size()) {}

  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  // The field's value, or nullptr when absent.
  const Value* raw(std::string_view field);
  // A required value of any type.
  const Value* required(std::string_view field);
  // Absent or null: nullptr.
  const Value* optional_value(std::string_view field);

  std::string req_string(std::string_view field);
  std::optional<std::string> opt_string(std::string_view field);  // absent or null: none
  std::uint64_t req_u64(std::string_view field);
  std::optional<std::uint64_t> opt_u64(std::string_view field);  // absent or null: none
  bool flag_or(std::string_view field, bool absent);               // null is a wrong type
  // A required or optional array / object; nullptr when absent (or failed).
  const Value* req_array(std::string_view field);
  const Value* opt_array(std::string_view field);   // absent: nullptr; null is a wrong type
  const Value* opt_object(std::string_view field);  // absent: nullptr; null is a wrong type

 private:
  // The listed names (string literals at every call site) and their values.
  std::vector<std::string_view> names_;
  std::vector<const Value*> slots_;
  bool failed_ = false;
};

}  // namespace vyr::json
