/*
 * Implements the tagged value stored under a record's keys and the ordered record itself. The as_
 * accessors demand the exact kind, while the to_ conversions accept related kinds as long as the
 * result is exact enough for the target; both report a mismatch through one TypeError that shows
 * the kind and the printed value. A record is a flat list of entries searched from the front:
 * set() replaces in place or appends, and the constructor and both updates go through it, so keys
 * stay unique and in insertion order.
 */
#include "kestrova_qnf/core/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

const char* Value::kind_name() const {
  static const char* names[] = {"none", "bool", "int", "float", "str", "dtype", "int list",
                                "float list", "str list", "list", "array", "bytes"};
  // The variant's index picks the name, so this list must keep the order of the variant's
  // alternatives and grow with them.
  return names[v_.index()];
}

// Throws on every path, which is why the conversions below can end with a call to it instead of a
// return.
void Value::type_error(const char* wanted) const {
  throw TypeError(fmt::format("expected {}, got {} {}", wanted, kind_name(), repr()));
}

bool Value::as_bool() const {
  if (!is_bool()) type_error("bool");
  return std::get<bool>(v_);
}
std::int64_t Value::as_int() const {
  if (!is_int()) type_error("int");
  return std::get<std::int64_t>(v_);
}
const std::string& Value::as_text() const {
  if (!is_text()) type_error("str");
  return std::get<std::string>(v_);
}
DType Value::as_dtype() const {
  if (!is_dtype()) type_error("dtype");
  return std::get<DType>(v_);
}
const IntList& Value::as_int_list() const {
  if (!is_int_list()) type_error("int list");
  return std::get<IntList>(v_);
}
// The non-const overload hands out the stored list itself, so edits through it change this value.
IntList& Value::as_int_list() {
  if (!is_int_list()) type_error("int list");
  return std::get<IntList>(v_);
}
const DoubleList& Value::as_double_list() const {
  if (!is_double_list()) type_error("float list");
  return std::get<DoubleList>(v_);
}
const TextList& Value::as_text_list() const {
  if (!is_text_list()) type_error("str list");
  return std::get<TextList>(v_);
}
TextList& Value::as_text_list() {
  if (!is_text_list()) type_error("str list");
  return std::get<TextList>(v_);
}
const ValueList& Value::as_list() const {
  if (!is_list()) type_error("list");
  return std::get<ValueList>(v_);
}
ValueList& Value::as_list() {
  if (!is_list()) type_error("list");
  return std::get<ValueList>(v_);
}
const NdArray& Value::as_array() const {
  if (!is_array()) type_error("array");
  // The array sits behind a shared pointer and may be held by several values; the reference is
  // good only while one of them still holds it.
  return *std::get<std::shared_ptr<const NdArray>>(v_);
}

// Accepts bools, integers, floats and one-element arrays of any shape. Integers beyond 2^53 may be
// rounded, since a double cannot hold them all.
double Value::to_double() const {
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Kind::integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::number: return std::get<double>(v_);
    case Kind::array: {
      const auto& a = as_array();
      if (a.size() == 1) return a.item();
      break;
    }
    default: break;
  }
  type_error("a number");
}

std::int64_t Value::to_int() const {
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(v_) ? 1 : 0;
    case Kind::integer: return std::get<std::int64_t>(v_);
    case Kind::number: {
      const double d = std::get<double>(v_);
      // Only whole floats pass: 3.0 gives 3, while 2.5, nan and inf fall through to the error. The
      // bound stays just under 2^63 (about 9.22e18), because casting a double outside the int64
      // range is undefined.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return static_cast<std::int64_t>(d);
      }
      break;
    }
    case Kind::array: {
      const auto& a = as_array();
      // A one-element float array is refused even when it holds a whole number, unlike a plain
      // float.
      if (a.size() == 1 && (a.dtype().is_integer() || a.dtype().is_bool())) return a.get_int(0);
      break;
    }
    default: break;
  }
  type_error("an integer");
}

// Follows Python's truth rules: zero, None and empty containers are false, and nan is true because
// it differs from 0.0.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::none: return false;
    case Kind::boolean: return std::get<bool>(v_);
    case Kind::integer: return std::get<std::int64_t>(v_) != 0;
    case Kind::number: return std::get<double>(v_) != 0.0;
    case Kind::text: return !std::get<std::string>(v_).empty();
    case Kind::dtype: return true;
    case Kind::int_list: return !std::get<IntList>(v_).empty();
    case Kind::double_list: return !std::get<DoubleList>(v_).empty();
    case Kind::text_list: return !std::get<TextList>(v_).empty();
    case Kind::list: return !std::get<ValueList>(v_).empty();
    case Kind::array: {
      const auto& a = as_array();
      // An array of any size but one throws, the empty array included.
      if (a.size() != 1) {
        throw ValueError(
            "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()");
      }
      return a.item() != 0.0;
    }
    case Kind::bytes: return !std::get<Bytes>(v_).empty();
  }
  return false;
}

IntList Value::to_int_list() const {
  switch (kind()) {
    case Kind::int_list: return std::get<IntList>(v_);
    case Kind::double_list: {
      IntList out;
      // Each entry takes the same whole-number check as a single float, so one 0.5 in the list
      // refuses the whole conversion.
      for (double d : std::get<DoubleList>(v_)) out.push_back(Value(d).to_int());
      return out;
    }
    case Kind::list: {
      IntList out;
      for (const auto& v : std::get<ValueList>(v_)) out.push_back(v.to_int());
      return out;
    }
    case Kind::array: {
      // The dtype decides here, not the contents: a float array is refused even if all its entries
      // are whole.
      const auto& a = as_array();
      if (a.dtype().is_integer() || a.dtype().is_bool()) return a.to_ints();
      break;
    }
    default: break;
  }
  type_error("a list of integers");
}

DoubleList Value::to_double_list() const {
  switch (kind()) {
    case Kind::double_list: return std::get<DoubleList>(v_);
    case Kind::int_list: {
      const auto& l = std::get<IntList>(v_);
      return DoubleList(l.begin(), l.end());
    }
    case Kind::list: {
      DoubleList out;
      for (const auto& v : std::get<ValueList>(v_)) out.push_back(v.to_double());
      return out;
    }
    case Kind::array: return as_array().to_doubles();
    default: break;
  }
  type_error("a list of numbers");
}

TextList Value::to_text_list() const {
  switch (kind()) {
    case Kind::text_list: return std::get<TextList>(v_);
    case Kind::list: {
      TextList out;
      // No conversion to text takes place; one entry of another kind raises the TypeError.
      for (const auto& v : std::get<ValueList>(v_)) out.push_back(v.as_text());
      return out;
    }
    default: break;
  }
  type_error("a list of texts");
}

// Kinds must match first, so integer 1 and float 1.0 are unequal. Arrays are compared by dtype and
// contents, because comparing the variants directly would only compare the shared pointers.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    return x.dtype() == y.dtype() && array_equal(x, y);
  }
  return a.v_ == b.v_;
}

namespace {
std::string number_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // Keeps whole floats distinct from integers in print: 2.0 formats as "2" and becomes "2.0",
  // while "0.5" and "1e+20" are left alone.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

template <class L, class F>
std::string list_repr(const L& l, F f) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) s += ", ";
    s += f(l[i]);
  }
  return s + "]";
}
}  // namespace

std::string Value::repr() const {
  switch (kind()) {
    case Kind::none: return "None";
    case Kind::boolean: return std::get<bool>(v_) ? "True" : "False";
    case Kind::integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::number: return number_repr(std::get<double>(v_));
    case Kind::text: return "'" + std::get<std::string>(v_) + "'";
    case Kind::dtype: return std::get<DType>(v_).name();
    case Kind::int_list:
      return list_repr(std::get<IntList>(v_), [](std::int64_t v) { return std::to_string(v); });
    case Kind::double_list: return list_repr(std::get<DoubleList>(v_), number_repr);
    case Kind::text_list:
      return list_repr(std::get<TextList>(v_), [](const std::string& v) { return "'" + v + "'"; });
    case Kind::list: return list_repr(std::get<ValueList>(v_), [](const Value& v) { return v.repr(); });
    case Kind::array: return as_array().to_string();
    case Kind::bytes: return fmt::format("<{} bytes>", std::get<Bytes>(v_).size());
  }
  return "?";
}

Record::Record(std::initializer_list<Entry> entries) {
  make_room(entries.size());
  // Going through set() means a key listed twice keeps its first position and takes the last
  // value.
  for (const auto& e : entries) set(e.first, e.second);
}

void Record::make_room(std::size_t extra) {
  const std::size_t need = entries_.size() + extra;
  if (need <= entries_.capacity()) return;
  // Capacities are powers of two from 8: a record built from a list of keys has room for
  // the few that passes and the writer add later, instead of growing (and copying) then.
  // Most layers hold 4 to 7 keys: from 4, every 4-key layer grew when the memory plan
  // added its block, one fresh allocation per layer at the end of the run.
  std::size_t capacity = 8;
  while (capacity < need) capacity *= 2;
  entries_.reserve(capacity);
}

namespace {
// Keys are short and mostly differ in length or first letter: those are compared first.
bool same_key(const std::string& k, std::string_view key) {
  // The empty-key test must come before the first letters are compared, as an empty view has no
  // first character to read.
  return k.size() == key.size() &&
         (key.empty() || (k[0] == key[0] && std::memcmp(k.data(), key.data(), key.size()) == 0));
}
}  // namespace

const Value* Record::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (same_key(e.first, key)) return &e.second;
  }
  return nullptr;
}

// The pointer goes stale when a later set() makes the entries grow, or when erase() shifts them.
Value* Record::get(std::string_view key) {
  for (auto& e : entries_) {
    if (same_key(e.first, key)) return &e.second;
  }
  return nullptr;
}

const Value& Record::at(std::string_view key) const {
  const Value* v = get(key);
  if (!v) throw KeyError(std::string(key));
  return *v;
}

Value& Record::at(std::string_view key) {
  Value* v = get(key);
  if (!v) throw KeyError(std::string(key));
  return *v;
}

// Returns a copy, so changing the result does not change the record.
Value Record::get_or(std::string_view key, Value fallback) const {
  const Value* v = get(key);
  return v ? *v : fallback;
}

void Record::set(std::string_view key, Value value) {
  if (Value* v = get(key)) {
    *v = std::move(value);
    return;
  }
  // Growing here first keeps capacities on the power-of-two steps; the append then never
  // reallocates by itself.
  make_room(1);
  entries_.emplace_back(std::string(key), std::move(value));
}

bool Record::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries move up one place, so the remaining keys keep their order.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void Record::update(const Record& other) {
  if (this == &other) return;
  // Reserves as if no key were shared, which may be more than needed but means at most one growth
  // for the whole merge.
  make_room(other.size());
  for (const auto& e : other.entries_) set(e.first, e.second);
}

void Record::update(Record&& other) {
  // Without this check, each value would be moved onto itself.
  if (this == &other) return;
  make_room(other.size());
  // Only the values are moved out: the other record keeps its keys, with values that should not be
  // relied on afterwards.
  for (auto& e : other.entries_) set(e.first, std::move(e.second));
}

std::vector<std::string> Record::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::string Record::repr() const {
  std::string s = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += "'" + entries_[i].first + "': " + entries_[i].second.repr();
  }
  return s + "}";
}

}  // namespace kestrova_qnf
