/*
 * Parses JSON text into nlohmann values while keeping every member of an object, repeated names
 * included, in source order. It can then fold an object down to one member per name, compare
 * values, and read fields one by one. parse_strict screens the text and drives StrictBuilder
 * through nlohmann's SAX interface. parse_value adds fold_repeated_names, which keeps each name at
 * its first place with its last value, and equal compares objects in that folded form. Record maps
 * an object or a positional array onto a fixed list of field names. Its readers set a sticky
 * failed_ flag instead of throwing, so a loader can read every field and check once.
 */
#include "vyr/base/json.h"

#include <unordered_map>
#include <vector>

#include "vyr/base/bytes.h"

namespace vyr::json {

namespace {

using Container = Value::object_t::Container;

// Builds the value tree; nlohmann's own DOM builder would fold repeated
// member names, which the loaders must see.
class StrictBuilder {
 public:
  // stack_ points at the open arrays and objects, innermost last. A pointer into a parent stays
  // valid while its child is open, because the parent gets no new element until the child ends.
  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  // Binary values never come from JSON text; returning false ends the parse.
  bool binary(Value::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  // The member is added with a null value right away, so a repeated name becomes a second entry;
  // pending_ marks where that member's value will go.
  bool key(std::string& k) {
    auto& members = static_cast<Container&>(stack_.back()->get_ref<Value::object_t&>());
    members.emplace_back(std::move(k), Value());
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false, which parse_strict turns into none.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  Value* slot() {
    // Example: for [1,[2]], the 1 goes into a new element of the outer array, the inner array into
    // another, and the 2 into a new element of the inner one.
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<Value::array_t&>().emplace_back();
      return &top->get_ref<Value::array_t&>().back();
    }
    return pending_;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    // At most kMaxDepth arrays and objects can be open at once; opening one more ends the parse as
    // a failure.
    if (stack_.size() >= kMaxDepth) return false;
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* pending_ = nullptr;
};

// Each member name once, with its later value.
std::unordered_map<std::string_view, const Value*> last_members(const Value& object) {
  std::unordered_map<std::string_view, const Value*> out;
  for (const auto& [name, value] :
       static_cast<const Container&>(object.get_ref<const Value::object_t&>()))
    out.insert_or_assign(std::string_view(name), &value);
  return out;
}

}  // namespace

void fold_repeated_names(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) fold_repeated_names(e);
    return;
  }
  if (!v.is_object()) return;
  auto& members = static_cast<Container&>(v.get_ref<Value::object_t&>());
  // Views into members' names, which stay put until members is replaced.
  std::unordered_map<std::string_view, std::size_t> place;
  Container out;
  out.reserve(members.size());
  for (auto& [name, value] : members) {
    // Children are folded first, so the value moved into out is already folded.
    fold_repeated_names(value);
    // Example: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}, with a at its first place holding its
    // later value.
    auto [it, fresh] = place.try_emplace(name, out.size());
    if (fresh)
      out.emplace_back(name, std::move(value));
    else
      out[it->second].second = std::move(value);
  }
  members = std::move(out);
}

std::optional<Value> parse_value(std::string_view text) {
  auto v = parse_strict(text);
  // parse_strict on its own keeps the repeated names.
  if (v) fold_repeated_names(*v);
  return v;
}

std::optional<Value> parse_strict(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // nlohmann skips a byte-order mark silently; the files must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann's lexer stops at a NUL byte as at the end of the input; no JSON
  // text holds one raw, so whatever came after it would go unread.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Value root;
  StrictBuilder builder(root);
  // In strict mode the whole text must be a single value with nothing after it but white space,
  // and comments are refused.
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return root;
}

std::string dump_compact(const Value& v) {
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing, and false
  // leaves non-ASCII characters unescaped.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump_pretty(const Value& v) {
  return v.dump(2, ' ', false, Value::error_handler_t::replace);
}

bool equal(const Value& a, const Value& b) {
  // is_number_integer is true for signed and unsigned values alike, so every pair of integers
  // takes this branch.
  if (a.is_number_integer() && b.is_number_integer()) {
    // Signed and unsigned integers of one value are equal.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Value& s = a.is_number_unsigned() ? b : a;
      const Value& u = a.is_number_unsigned() ? a : b;
      auto sv = s.get<std::int64_t>();
      // Example: signed 5 equals unsigned 5, while signed -1 never equals any unsigned value.
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  // Any other mixed pair fails here, so 1 and 1.0 are unequal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Objects compare by the last value for each name and ignore member order, so {"a":1,"a":2}
    // equals {"a":2}.
    auto x = last_members(a), y = last_members(b);
    if (x.size() != y.size()) return false;
    for (const auto& [name, value] : x) {
      auto it = y.find(name);
      if (it == y.end() || !equal(*value, *it->second)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i])) return false;
    return true;
  }
  // Floats, strings, booleans and null fall through to nlohmann's own equality.
  return a == b;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  // Only a value held as unsigned passes. The parser stores non-negative integers that way, so
  // negatives, fractions and values held as signed give none.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

Record::Record(const Value& v, std::initializer_list<std::string_view> fields,
               std::size_t min_array, std::size_t max_array)
    : names_(fields), slots_(fields.size(), nullptr) {
  // Members whose names aren't listed are ignored; each name is matched by a linear scan of
  // fields.
  if (v.is_object()) {
    for (const auto& [name, value] : static_cast<const Container&>(v.get_ref<const Value::object_t&>())) {
      std::size_t i = 0;
      for (std::string_view f : fields) {
        if (f == name) {
          if (slots_[i]) failed_ = true;  // a listed member given twice
          slots_[i] = &value;
          break;
        }
        ++i;
      }
    }
  } else if (v.is_array()) {
    // Example: with fields a, b and c, min 2 and max 3, [1,2] fills a and b and leaves c null,
    // while [1] or [1,2,3,4] fails.
    if (v.size() < min_array || v.size() > max_array || v.size() > fields.size()) {
      failed_ = true;
      return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) slots_[i] = &v[i];
  } else {
    failed_ = true;
  }
}

const Value* Record::raw(std::string_view field) {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == field) return slots_[i];
  // A listed field that is absent gives null here without failing; only an unlisted name fails.
  failed_ = true;  // a reader asked for a field the record does not list
  return nullptr;
}

const Value* Record::required(std::string_view field) {
  const Value* v = raw(field);
  if (!v) failed_ = true;
  return v;
}

const Value* Record::optional_value(std::string_view field) {
  const Value* v = raw(field);
  // An explicit JSON null counts as absent.
  return (v && !v->is_null()) ? v : nullptr;
}

std::string Record::req_string(std::string_view field) {
  const Value* v = required(field);
  if (!v || !v->is_string()) {
    failed_ = true;
    // The empty string returned is only a placeholder; callers check the failure flag, not the
    // value.
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> Record::opt_string(std::string_view field) {
  const Value* v = optional_value(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    failed_ = true;
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::uint64_t Record::req_u64(std::string_view field) {
  const Value* v = required(field);
  auto n = v ? as_u64(*v) : std::nullopt;
  if (!n) {
    failed_ = true;
    return 0;
  }
  return *n;
}

std::optional<std::uint64_t> Record::opt_u64(std::string_view field) {
  const Value* v = optional_value(field);
  if (!v) return std::nullopt;
  auto n = as_u64(*v);
  if (!n) failed_ = true;
  return n;
}

bool Record::flag_or(std::string_view field, bool absent) {
  // This uses raw, not optional_value, so an explicit null is not a boolean: it fails and gives
  // absent.
  const Value* v = raw(field);
  if (!v) return absent;
  if (!v->is_boolean()) {
    failed_ = true;
    return absent;
  }
  return v->get<bool>();
}

const Value* Record::req_array(std::string_view field) {
  const Value* v = required(field);
  // A missing field has already failed inside required and comes back null.
  if (v && !v->is_array()) {
    failed_ = true;
    return nullptr;
  }
  return v;
}

const Value* Record::opt_array(std::string_view field) {
  // This uses raw, so an explicit null fails here, just as in opt_object.
  const Value* v = raw(field);
  if (v && !v->is_array()) {
    failed_ = true;
    return nullptr;
  }
  return v;
}

const Value* Record::opt_object(std::string_view field) {
  const Value* v = raw(field);
  if (v && !v->is_object()) {
    failed_ = true;
    return nullptr;
  }
  return v;
}

}  // namespace vyr::json
