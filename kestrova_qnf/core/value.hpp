#pragma once
// Attribute values and the insertion-ordered attribute record of a graph node.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

class Value;
using ValueList = std::vector<Value>;
using IntList = std::vector<std::int64_t>;
using DoubleList = std::vector<double>;
using TextList = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// A tagged union of the value kinds a node attribute can hold. A node name is a text, so
// "is this a node name" is a type test (the number 0.0 under `bias` is a double). Lists
// are values (copied on assignment); arrays are shared handles.
class Value {
 public:
  enum class Kind { none, boolean, integer, number, text, dtype, int_list, double_list,
                    text_list, list, array, bytes };

  Value() = default;
  Value(bool v) : v_(v) {}  // NOLINT: implicit conversions are the point of this type
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(DType v) : v_(v) {}
  Value(IntList v) : v_(std::move(v)) {}
  Value(DoubleList v) : v_(std::move(v)) {}
  Value(TextList v) : v_(std::move(v)) {}
  Value(ValueList v) : v_(std::move(v)) {}
  Value(NdArray v) : v_(std::make_shared<const NdArray>(std::move(v))) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(std::initializer_list<std::int64_t> v) : v_(IntList(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const char* kind_name() const;

  bool is_none() const { return kind() == Kind::none; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_double() const { return kind() == Kind::number; }
  // An integer or a floating-point number (not a boolean).
  bool is_number() const { return is_int() || is_double(); }
  bool is_text() const { return kind() == Kind::text; }
  bool is_dtype() const { return kind() == Kind::dtype; }
  bool is_int_list() const { return kind() == Kind::int_list; }
  bool is_double_list() const { return kind() == Kind::double_list; }
  bool is_text_list() const { return kind() == Kind::text_list; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_bytes() const { return kind() == Kind::bytes; }

  // Strict accessors: the value must be of that kind (TypeError otherwise).
  bool as_bool() const;
  std::int64_t as_int() const;
  const std::string& as_text() const;
  DType as_dtype() const;
  const IntList& as_int_list() const;
  const DoubleList& as_double_list() const;
  const TextList& as_text_list() const;
  const ValueList& as_list() const;
  const NdArray& as_array() const;
  IntList& as_int_list();
  TextList& as_text_list();
  ValueList& as_list();

  // Converting accessors.
  // A number: integer, floating-point, boolean, or a one-element array.
  double to_double() const;
  // An integer: integer, boolean, a floating-point number with an integral value, or a
  // one-element integer array.
  std::int64_t to_int() const;
  // Truth value as Python tests it: none/false/0/empty text/empty list are false.
  bool truthy() const;
  // An integer list from an int list, a list of integers, a double list of integral
  // values or an integer array.
  IntList to_int_list() const;
  // A number list from any numeric list or array.
  DoubleList to_double_list() const;
  // A text list from a text list or a list of texts.
  TextList to_text_list() const;

  // Deep equality; arrays compare by shape and values.
  friend bool operator==(const Value& a, const Value& b);

  // Python-like text ("'relu'", "[1, 2]", "0.0", "True", "float32").
  std::string repr() const;

 private:
  [[noreturn]] void type_error(const char* wanted) const;
  // An array is held behind a pointer: it is the largest alternative, and keeping it inline
  // would make every value (and every record entry) twice as large. Arrays share their
  // elements on copy anyway, and a value gives them out read-only.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, DType, IntList,
               DoubleList, TextList, ValueList, std::shared_ptr<const NdArray>, Bytes>
      v_;
};

// Insertion-ordered map from key text to Value. Setting an existing key keeps its place.
class Record {
 public:
  using Entry = std::pair<std::string, Value>;

  Record() = default;
  Record(std::initializer_list<Entry> entries);

  // The value under `key`; KeyError naming the key when absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // The value under `key`, or nullptr.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  // The value under `key`, or `fallback`.
  Value get_or(std::string_view key, Value fallback) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }

  // Sets or replaces; a new key goes to the end.
  void set(std::string_view key, Value value);
  // Removes the key; returns whether it was present.
  bool erase(std::string_view key);
  // Sets every entry of `other` in its order (the merge of adding an existing node).
  void update(const Record& other);
  void update(Record&& other);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> keys() const;
  void reserve(std::size_t n) { entries_.reserve(n); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Record& a, const Record& b) { return a.entries_ == b.entries_; }

  // "{'op': 'conv', 'stride': [1, 2, 2, 1]}"
  std::string repr() const;

 private:
  // Room for `extra` more entries, growing geometrically.
  void make_room(std::size_t extra);

  std::vector<Entry> entries_;
};

}  // namespace kestrova_qnf
