/*
 * Decodes the pickle stream of a weights file with a small stack machine that imports no Python
 * module and runs no Python code. `run` reads one opcode at a time and `step` hands it to the
 * opcode families, which push, pop and combine `Object` values until STOP leaves the result on
 * top. Arrays and dtypes arise in two stages: REDUCE makes an empty one and BUILD fills it from a
 * state tuple. Putting an object into a container seals it, which rules out cycles and keeps
 * nesting depths final. Byte strings and plainly stored arrays point into the input, so its owner
 * must keep that memory alive.
 */
#include "kestrova_qnf/zidud_reader/pickle_machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/logger.hpp"
#include "kestrova_qnf/core/model_file.hpp"
#include "kestrova_qnf/zidud_reader/weights_file.hpp"

namespace kestrova_qnf::zidud::pickle {

namespace {

using Kind = Object::Kind;

// What one object costs against the allocation budget: the object and its bookkeeping.
constexpr std::uint64_t kObjectCost = sizeof(Object) + 64;
// Longest module or name line of GLOBAL.
constexpr std::size_t kMaxGlobalLine = 256;

// One importable name and what the machine does for it; module and name have to match exactly.
struct AllowedGlobal {
  std::string_view module;
  std::string_view name;
  Global global;
};
// NumPy's older and newer module paths lead to the same entry, as do the Python 2 and Python 3
// names of the builtins module. A name added here also needs a case in `reduce`.
constexpr AllowedGlobal kAllowedGlobals[] = {
    {"numpy.core.multiarray", "_reconstruct", Global::reconstruct},
    {"numpy._core.multiarray", "_reconstruct", Global::reconstruct},
    {"numpy", "ndarray", Global::ndarray},
    {"numpy", "dtype", Global::dtype},
    {"_codecs", "encode", Global::codecs_encode},
    {"__builtin__", "bytes", Global::bytes},
    {"builtins", "bytes", Global::bytes},
};

// Element type of a dtype code ("f4", "<i8", "|b1", "O8"); object codes give nullopt.
std::optional<DType> element_type(std::string_view code, bool& object, const std::string& what) {
  // The order mark is dropped, not returned: `numeric_array` goes by the `byteorder` that BUILD
  // stores in the dtype.
  if (!code.empty() && (code[0] == '<' || code[0] == '>' || code[0] == '|' || code[0] == '=')) {
    code.remove_prefix(1);
  }
  // Set on every path, so the caller can tell an object type (nullopt) from a numeric one; an
  // unsupported code throws instead.
  object = code == "O" || code == "O4" || code == "O8";
  if (object) return std::nullopt;
  static const std::map<std::string_view, DType> kCodes = {
      {"f2", dtypes::float16},   {"f4", dtypes::float32},   {"f8", dtypes::float64},
      {"i1", dtypes::int8},      {"i2", dtypes::int16},     {"i4", dtypes::int32},
      {"i8", dtypes::int64},     {"u1", dtypes::uint8},     {"u2", dtypes::uint16},
      {"u4", dtypes::uint32},    {"u8", dtypes::uint64},    {"b1", dtypes::bool_},
      {"c8", dtypes::complex64}, {"c16", dtypes::complex128}};
  auto it = kCodes.find(code);
  if (it == kCodes.end()) {
    throw ValueError(what + ": the element type '" + escape_log_text(code, 32) +
                     "' is not supported in a weights file");
  }
  return it->second;
}

// State of one decoding run. `stack_` holds just the values above the latest MARK, and `frames_`
// holds the stacks set aside by earlier MARKs.
class Machine {
 public:
  Machine(std::shared_ptr<const void> owner, std::span<const std::uint8_t> stream,
          const std::string& what)
      : owner_(std::move(owner)), in_(stream), what_(what) {}

  Ref run() {
    while (true) {
      // Noted before the opcode is read, so an error names the offset of the opcode and not of its
      // argument.
      const std::size_t at = pos_;
      const std::uint8_t op = u8();
      // Bytes after STOP are not read, and an empty stack at STOP is an underflow error.
      if (step(op, at)) return pop();
    }
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw ValueError(what_ + ": " + message);
  }

  // ---- reading the stream ----
  std::span<const std::uint8_t> take(std::uint64_t n) {
    // Compared with the bytes left instead of adding `n` to `pos_`: a 64-bit length from the
    // stream could make the sum wrap. `pos_` never passes the end, so the subtraction cannot wrap
    // either.
    if (n > in_.size() - pos_) fail("the pickle ends in the middle of an opcode's argument");
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::uint8_t u8() {
    if (pos_ >= in_.size()) fail("the pickle ends before its STOP opcode");
    return in_[pos_++];
  }
  std::uint64_t unsigned_le(int n) {
    const auto b = take(static_cast<std::uint64_t>(n));
    std::uint64_t v = 0;
    // Goes from the last byte to the first, the last being the most significant: bytes 01 02 give
    // 0x02, then 0x0201 = 513. `n` is at most 8.
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | b[static_cast<std::size_t>(k)];
    return v;
  }
  std::string_view line() {
    const auto* begin = in_.data() + pos_;
    // One more than the longest text, to leave room for the newline: 256 characters and their "\n"
    // still pass.
    const std::size_t limit = std::min(in_.size() - pos_, kMaxGlobalLine + 1);
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', limit));
    if (!nl) fail("an opcode's text line is missing its end or too long");
    const std::size_t n = static_cast<std::size_t>(nl - begin);
    pos_ += n + 1;
    // The view points into the stream and leaves out the newline, which has been consumed.
    return {reinterpret_cast<const char*>(begin), n};
  }

  // ---- objects ----
  Ref make(Kind kind) {
    // Charged before the object is created, so the budget has its say before the memory is taken.
    charge_allocation(kObjectCost, [] { return std::string("an object of the weights file"); });
    auto obj = std::make_shared<Object>();
    obj->kind = kind;
    return obj;
  }
  Ref make_int(std::int64_t v) {
    Ref r = make(Kind::integer);
    r->integer = v;
    return r;
  }
  Ref make_bytes(Kind kind, std::span<const std::uint8_t> data) {
    Ref r = make(kind);
    // No copy is made: the byte string shares `owner_` and points into the stream.
    r->bytes = ByteString{owner_, data.data(), data.size()};
    return r;
  }
  Ref make_text(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Checked before anything is charged or copied. `latin1_bytes` relies on it when it decodes
    // two-byte sequences without looking at the second byte's form.
    if (!valid_utf8(text)) fail("a text in the pickle is not valid UTF-8");
    charge_allocation(text.size(), [] { return std::string("a text of the weights file"); });
    Ref r = make(Kind::text);
    r->text.assign(text);
    return r;
  }

  // `child` goes into `parent`: never itself; it is sealed from now on.
  void adopt(Object& parent, const Ref& child) {
    // The object may still be unsealed here, for example a list fetched from the memo and appended
    // to itself, so sealing alone would not catch this case.
    if (child.get() == &parent) fail("an object of the pickle would contain itself");
    // A sealed object takes no more children. Longer cycles are therefore impossible: once A is in
    // B, putting B into A fails in `check_mutable`. The child's depth is final too, so the
    // parent's depth below stays right.
    child->sealed = true;
    parent.depth = std::max(parent.depth, child->depth + 1);
    // The limit also bounds the recursion when a nest of objects is released.
    if (parent.depth > kMaxPickleNesting) {
      fail(fmt::format("objects are nested more than {} deep", kMaxPickleNesting));
    }
  }
  void check_mutable(const Object& obj, std::string_view opcode) const {
    if (obj.sealed) fail(std::string(opcode) + " changes an object that is already in use");
  }

  Ref make_tuple(std::vector<Ref> items) {
    Ref t = make(Kind::tuple);
    // Tuples seal their items like lists do, so a list inside a tuple can no longer grow.
    for (const Ref& item : items) adopt(*t, item);
    t->items = std::move(items);
    return t;
  }

  // ---- the stack, with MARK frames ----
  void push(Ref r) { stack_.push_back(std::move(r)); }
  Ref pop() {
    if (stack_.empty()) fail("the pickle's stack underflows");
    Ref r = std::move(stack_.back());
    stack_.pop_back();
    return r;
  }
  Ref& top() {
    if (stack_.empty()) fail("the pickle's stack underflows");
    return stack_.back();
  }
  // Returns the values above the latest MARK, in push order, and brings back the stack beneath it.
  // With L, MARK, a, b pushed, the result is {a, b} and the stack is {L} again.
  std::vector<Ref> pop_mark() {
    if (frames_.empty()) fail("the pickle has no MARK to pop to");
    std::vector<Ref> items = std::move(stack_);
    stack_ = std::move(frames_.back());
    frames_.pop_back();
    return items;
  }

  // ---- containers ----
  void append(Object& list, Ref item) {
    if (list.kind != Kind::list) fail("APPEND to something that is not a list");
    check_mutable(list, "APPEND");
    // The checks come before the insertion, so a refused item is not added to the list.
    adopt(list, item);
    list.items.push_back(std::move(item));
  }
  void set_item(Object& dict, const Ref& key, Ref value) {
    if (dict.kind != Kind::dict) fail("SETITEM on something that is not a dictionary");
    check_mutable(dict, "SETITEM");
    adopt(dict, value);
    // Just the key's text is kept, so the key object is neither adopted nor sealed. Keys that are
    // not texts are refused.
    std::string name = text_of(*key, "a dictionary key", what_);
    charge_allocation(64 + name.size(), [] { return std::string("a dictionary entry of the weights file"); });
    // A repeated key replaces the earlier value, as in Python.
    dict.dict[std::move(name)] = std::move(value);
  }

  // ---- memo ----
  void put(std::uint64_t index) {
    // The value stays on the stack; the memo shares the same object, so later changes to it show
    // through both.
    Ref& value = top();
    auto [it, inserted] = memo_.try_emplace(index, value);
    // Only a new index costs budget; overwriting one adds no entry.
    if (inserted) {
      charge_allocation(64, [] { return std::string("a memo entry of the weights file"); });
    } else {
      it->second = value;
    }
  }
  void get(std::uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) {
      fail(fmt::format("the pickle refers to memo entry {}, which is not set", index));
    }
    // An opcode of two bytes adds a stack entry here, so the entry is charged although no object
    // is made.
    charge_allocation(16, [] { return std::string("a stack entry of the weights file"); });
    push(it->second);
  }

  // ---- globals and their calls ----
  Ref global(std::string_view module, std::string_view name) {
    for (const auto& g : kAllowedGlobals) {
      // The result is a mere marker for `reduce` to recognise; nothing is looked up in any Python
      // module.
      if (g.module == module && g.name == name) {
        Ref r = make(Kind::global);
        r->global = g.global;
        return r;
      }
    }
    fail("the global '" + escape_log_text(module, 100) + " " + escape_log_text(name, 100) +
         "' is not allowed in a weights file");
  }

  Ref reduce(const Object& callable, const Object& args) {
    // The callable must be a marker made by `global`, so the calls possible are the cases below.
    if (callable.kind != Kind::global) fail("REDUCE calls something that is not an allowed global");
    if (args.kind != Kind::tuple) fail("REDUCE arguments are not a tuple");
    const auto& a = args.items;
    switch (callable.global) {
      case Global::reconstruct: {
        // Just the first argument is looked at: the shape and type code given here are
        // placeholders, and BUILD brings the real ones.
        if (a.size() != 3 || a[0]->kind != Kind::global || a[0]->global != Global::ndarray) {
          fail("_reconstruct is called with arguments other than (ndarray, shape, type code)");
        }
        return make(Kind::array);
      }
      case Global::dtype: {
        if (a.empty() || a.size() > 3) fail("dtype is called with a wrong number of arguments");
        Ref d = make(Kind::dtype);
        d->typestr = text_of(*a[0], "a dtype's type code", what_);
        bool object = false;
        (void)element_type(d->typestr, object, what_);
        return d;
      }
      // Python 3 writes byte strings this way under protocol 2, which has no opcode for them: as a
      // text whose characters are the byte values.
      case Global::codecs_encode: {
        if (a.size() != 2 || a[0]->kind != Kind::text) {
          fail("_codecs.encode is called with arguments other than (text, encoding)");
        }
        const std::string encoding = text_of(*a[1], "an encoding", what_);
        if (encoding != "latin1" && encoding != "latin-1") {
          fail("_codecs.encode is called with an encoding other than latin1");
        }
        return latin1_bytes(a[0]->text);
      }
      case Global::bytes:
        // Python 3 writes an empty byte string under protocol 2 as a call of `bytes` without
        // arguments.
        if (!a.empty()) fail("bytes is called with arguments");
        return make_bytes(Kind::bytes, {});
      // `ndarray` serves as an argument of `_reconstruct`; calling it leads to the failure below.
      case Global::ndarray:
        break;
    }
    fail("REDUCE calls a global that cannot be called");
  }

  // The bytes whose Latin-1 reading is `text` (every code point below 256).
  Ref latin1_bytes(const std::string& text) {
    // The text's length is an upper bound, since each character gives one byte and takes one or
    // two in UTF-8.
    charge_allocation(text.size(), [] { return std::string("a byte string of the weights file"); });
    auto buffer = std::make_shared<std::vector<std::uint8_t>>();
    buffer->reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        buffer->push_back(c);
        ++i;
      } else if ((c & 0xe0) == 0xc0 && i + 1 < text.size() && c <= 0xc3) {
        buffer->push_back(static_cast<std::uint8_t>(((c & 0x1f) << 6) |
                                                    (static_cast<unsigned char>(text[i + 1]) & 0x3f)));
        i += 2;
      } else {
        fail("_codecs.encode is given a character that Latin-1 cannot encode");
      }
    }
    Ref r = make(Kind::bytes);
    // The decoded bytes are new memory, so the buffer itself is the owner here instead of the
    // stream's owner.
    r->bytes = ByteString{buffer, buffer->data(), buffer->size()};
    return r;
  }

  void build(Object& obj, const Object& state) {
    // An object already placed in a container can no longer be built, so its depth cannot change
    // behind its parent.
    check_mutable(obj, "BUILD");
    // A second BUILD would append its dimensions to the shape left by the first.
    if (obj.built) fail("BUILD is applied twice to one object");
    if (state.kind != Kind::tuple) fail("BUILD is given a state that is not a tuple");
    if (obj.kind == Kind::dtype) {
      build_dtype(obj, state.items);
    } else if (obj.kind == Kind::array) {
      build_array(obj, state.items);
    } else {
      fail("BUILD is applied to something other than an array or a dtype");
    }
    obj.built = true;
  }

  void build_dtype(Object& d, const std::vector<Ref>& s) {
    // (version, byte order, subarray, names, fields, elsize, alignment[, flags[, metadata]]);
    // the oldest, 5-item form starts with the byte order.
    if (s.size() < 5 || s.size() > 9) fail("a dtype state has an unexpected length");
    // With 5 items the order is item 0; with 6 to 9 items the version comes first and the order is
    // item 1.
    const std::size_t order_at = s.size() == 5 ? 0 : 1;
    const std::string order = text_of(*s[order_at], "a dtype's byte order", what_);
    if (order.size() != 1 || std::string_view("<>|=").find(order[0]) == std::string_view::npos) {
      fail("a dtype state has an unknown byte order");
    }
    // Looks at the two items after the order, the subarray and the names. Both are None for a
    // plain element type; the remaining items are not read.
    for (std::size_t k = order_at + 1; k < std::min<std::size_t>(s.size(), order_at + 3); ++k) {
      if (s[k]->kind != Kind::none) fail("structured or sub-array element types are not supported");
    }
    d.byteorder = order[0];
  }

  void build_array(Object& arr, const std::vector<Ref>& s) {
    // (version 1, shape, dtype, Fortran flag, data) or the same without the version.
    if (s.size() != 5 && s.size() != 4) fail("an array state has an unexpected length");
    // Position of the shape: with 5 items the shape is item 1 and the data item 4, without the
    // version they are items 0 and 3.
    const std::size_t base = s.size() == 5 ? 1 : 0;
    if (base == 1 && (s[0]->kind != Kind::integer || s[0]->integer != 1)) {
      fail("an array state has an unknown version");
    }
    const Object& shape = *s[base];
    const Object& dtype = *s[base + 1];
    const Object& fortran = *s[base + 2];
    const Object& data = *s[base + 3];
    if (shape.kind != Kind::tuple) fail("an array's shape is not a tuple");
    for (const Ref& dim : shape.items) {
      // Negative dimensions are refused here, so the element count is worked out from sizes of
      // zero or more.
      if (dim->kind != Kind::integer || dim->integer < 0) fail("an array's shape holds a bad dimension");
      arr.shape.push_back(dim->integer);
    }
    if (dtype.kind != Kind::dtype) fail("an array's element type is not a dtype");
    if (fortran.kind != Kind::boolean && fortran.kind != Kind::integer) {
      fail("an array's Fortran-order flag is not a number");
    }
    const bool fortran_order = fortran.kind == Kind::boolean ? fortran.boolean : fortran.integer != 0;

    bool object = false;
    const auto type = element_type(dtype.typestr, object, what_);
    if (object) {
      const std::int64_t count = checked_numel(arr.shape, sizeof(Ref));
      // An object array keeps its elements as a list of references, one for each place in the
      // shape: shape (2, 3) needs a list of 6.
      if (data.kind != Kind::list || static_cast<std::int64_t>(data.items.size()) != count) {
        fail("an object array's items do not match its shape");
      }
      arr.object_array = true;
      // The list counts as a child of the array: it is sealed, and its depth adds to the nesting
      // limit.
      adopt(arr, s[base + 3]);
      arr.object_items = s[base + 3];
      return;
    }
    // Python 2 writers store the data as their plain string type, which holds raw bytes as well.
    if (data.kind != Kind::bytes && data.kind != Kind::py2_string) {
      fail("an array's data is not a byte string");
    }
    arr.array = numeric_array(*type, arr.shape, dtype.byteorder, fortran_order, data.bytes);
  }

  NdArray numeric_array(DType type, const Shape& shape, char byteorder, bool fortran,
                        const ByteString& data) {
    const std::size_t item = type.itemsize();
    const std::int64_t count = checked_numel(shape, item);
    // The data must fit exactly: shape (2, 3) with 4-byte elements needs 24 bytes, no fewer and no
    // more.
    if (static_cast<std::uint64_t>(count) * item != data.size) {
      fail(fmt::format("an array of {} elements of {} holds {} bytes of data", count, type.name(),
                       data.size));
    }
    // Single-byte elements have no byte order, so a ">" mark changes nothing for them.
    const bool swap = byteorder == '>' && item > 1;
    const bool reorder = fortran && shape.size() > 1;
    // The common case shares the stream's memory without a copy. Booleans are left out because
    // their bytes are normalised below, which must not write into the input.
    if (!swap && !reorder && !type.is_bool()) {
      return NdArray::view(data.owner, data.data, data.size, type, shape);
    }
    // Fortran-order data of shape (2, 3) lies in memory like C-order data of shape (3, 2). The
    // array is read with the reversed shape and transposed at the end.
    Shape stored = shape;
    if (reorder) std::reverse(stored.begin(), stored.end());
    NdArray a = NdArray::from_bytes(type, stored, data.data, data.size);
    auto* raw = static_cast<std::uint8_t*>(a.raw_data());
    if (swap) {
      // A complex number is two floats, each swapped on its own: reversing all 8 bytes of a "c8"
      // would also exchange the real and imaginary parts.
      const std::size_t part = type.is_complex() ? item / 2 : item;
      for (std::size_t at = 0; at < data.size; at += part) std::reverse(raw + at, raw + at + part);
    }
    if (type.is_bool()) {
      // Any non-zero byte becomes 1, so each element holds a proper boolean value.
      for (std::size_t at = 0; at < data.size; ++at) raw[at] = raw[at] != 0 ? 1 : 0;
    }
    if (!reorder) return a;
    std::vector<std::int64_t> perm(shape.size());
    // Reverses the axes: for three dimensions the permutation is {2, 1, 0}.
    for (std::size_t k = 0; k < perm.size(); ++k) perm[k] = static_cast<std::int64_t>(perm.size() - 1 - k);
    return transpose(a, perm);
  }

  // ---- one opcode; true at STOP ----
  // Each family of opcodes has its own step, true when the opcode is one of its own.
  bool step(std::uint8_t op, std::size_t at) {
    if (op == '.') return true;  // STOP
    // No opcode belongs to two families, so their order does not matter. A family that returns
    // false has read nothing from the stream, and the first that returns true ends the search.
    if (read_control(op) || push_scalar(op) || push_text_or_bytes(op) || fill_container(op) ||
        call_or_build(op) || use_memo(op)) {
      return false;
    }
    fail(fmt::format("the pickle opcode 0x{:02x} at offset {} is not allowed in a weights file", op, at));
  }

  // The protocol, frames and marks.
  bool read_control(std::uint8_t op) {
    switch (op) {
      case 0x80: {  // PROTO
        const int protocol = u8();
        // Checked where PROTO occurs; a stream without that opcode is read just the same.
        if (protocol < 2 || protocol > 4) fail(fmt::format("pickle protocol {} is not supported", protocol));
        return true;
      }
      case 0x95: (void)take(8); return true;  // FRAME: frames are not needed to read
      case '(':                                 // MARK
        charge_allocation(64, [] { return std::string("a MARK of the weights file"); });
        // Sets the whole stack aside by a move, so a MARK costs the same however many values lie
        // below it.
        frames_.push_back(std::move(stack_));
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        stack_.clear();
        return true;
      default: return false;
    }
  }

  // None, booleans, integers and doubles.
  bool push_scalar(std::uint8_t op) {
    switch (op) {
      case 'N': push(make(Kind::none)); return true;
      case 0x88:
      case 0x89: {  // NEWTRUE, NEWFALSE
        Ref r = make(Kind::boolean);
        r->boolean = op == 0x88;
        push(std::move(r));
        return true;
      }
      // The four bytes are signed: ff ff ff ff is -1. BININT1 and BININT2 are unsigned, so ff ff
      // in the latter is 65535.
      case 'J': push(make_int(static_cast<std::int32_t>(unsigned_le(4)))); return true;  // BININT
      case 'K': push(make_int(u8())); return true;                                       // BININT1
      case 'M': push(make_int(static_cast<std::int64_t>(unsigned_le(2)))); return true;  // BININT2
      case 0x8a: {  // LONG1
        const int n = u8();
        // The length byte allows up to 255 bytes; more than 8 cannot be held in an `Object` and
        // are refused.
        if (n > 8) fail("an integer of the pickle does not fit 64 bits");
        std::uint64_t v = n == 0 ? 0 : unsigned_le(n);
        // Extends the sign of a shorter two's-complement number. The single byte ff gives v =
        // 0xff, whose bit 7 is set, so the upper bits are filled and the result is -1. Eight bytes
        // need no extension, and a shift by 64 would be undefined; no bytes at all mean 0.
        if (n > 0 && n < 8 && (v >> (8 * n - 1)) != 0) v |= ~std::uint64_t{0} << (8 * n);
        push(make_int(static_cast<std::int64_t>(v)));
        return true;
      }
      case 'I': {  // INT (text; Python 2 writers fall back to it for large integers)
        const std::string_view text = line();
        // In this text form "00" and "01" are the booleans, not the numbers 0 and 1, so they are
        // tested before the number is parsed.
        if (text == "00" || text == "01") {
          Ref r = make(Kind::boolean);
          r->boolean = text == "01";
          push(std::move(r));
          return true;
        }
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole line must be the number: trailing characters and values beyond 64 bits are
        // refused.
        if (ec != std::errc() || end != text.data() + text.size()) fail("INT holds no integer");
        push(make_int(v));
        return true;
      }
      case 'G': {  // BINFLOAT: big-endian double
        const auto b = take(8);
        std::uint64_t bits = 0;
        for (const auto byte : b) bits = (bits << 8) | byte;
        Ref r = make(Kind::real);
        r->real = std::bit_cast<double>(bits);
        push(std::move(r));
        return true;
      }
      default: return false;
    }
  }

  // Texts and byte strings.
  bool push_text_or_bytes(std::uint8_t op) {
    switch (op) {
      case 'X': push(make_text(take(unsigned_le(4)))); return true;   // BINUNICODE
      case 0x8c: push(make_text(take(u8()))); return true;            // SHORT_BINUNICODE
      case 0x8d: push(make_text(take(unsigned_le(8)))); return true;  // BINUNICODE8
      case 'T': {                                                      // BINSTRING
        const auto n = static_cast<std::int32_t>(unsigned_le(4));
        // This length is signed, unlike those of the other string opcodes; cast unchecked, a
        // negative one would become a huge count.
        if (n < 0) fail("BINSTRING has a negative length");
        push(make_bytes(Kind::py2_string, take(static_cast<std::uint64_t>(n))));
        return true;
      }
      case 'U': push(make_bytes(Kind::py2_string, take(u8()))); return true;    // SHORT_BINSTRING
      case 'B': push(make_bytes(Kind::bytes, take(unsigned_le(4)))); return true;  // BINBYTES
      case 'C': push(make_bytes(Kind::bytes, take(u8()))); return true;         // SHORT_BINBYTES
      case 0x8e: push(make_bytes(Kind::bytes, take(unsigned_le(8)))); return true;  // BINBYTES8
      default: return false;
    }
  }

  // Tuples, lists and dictionaries, and what fills them.
  bool fill_container(std::uint8_t op) {
    switch (op) {
      case ')': push(make_tuple({})); return true;                              // EMPTY_TUPLE
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
        // The opcode holds the length: 0x86 - 0x84 = 2 items.
        const std::size_t n = static_cast<std::size_t>(op - 0x84);
        // `stack_` ends at the latest MARK, so a tuple cannot take values from beneath it.
        if (stack_.size() < n) fail("the pickle's stack underflows");
        // The items keep their push order: with a, then b on the stack, TUPLE2 gives (a, b).
        std::vector<Ref> items(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                               std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - n);
        push(make_tuple(std::move(items)));
        return true;
      }
      case 't': push(make_tuple(pop_mark())); return true;  // TUPLE
      case ']': push(make(Kind::list)); return true;        // EMPTY_LIST
      case 'a': {                                            // APPEND
        // The item is popped and the list stays on the stack for further opcodes.
        Ref item = pop();
        append(*top(), std::move(item));
        return true;
      }
      case 'e': {  // APPENDS
        // The items must be popped first: until the MARK is removed, the list is in a frame set
        // aside and `top` would not find it.
        std::vector<Ref> items = pop_mark();
        Ref list = top();
        for (Ref& item : items) append(*list, std::move(item));
        return true;
      }
      case '}': push(make(Kind::dict)); return true;  // EMPTY_DICT
      case 's': {                                      // SETITEM
        // The value lies above its key, so it comes off first.
        Ref value = pop();
        Ref key = pop();
        set_item(*top(), key, std::move(value));
        return true;
      }
      case 'u': {  // SETITEMS
        std::vector<Ref> items = pop_mark();
        // Keys and values alternate; the check keeps `items[k + 1]` within range.
        if (items.size() % 2 != 0) fail("SETITEMS has a key without a value");
        Ref dict = top();
        for (std::size_t k = 0; k < items.size(); k += 2) set_item(*dict, items[k], std::move(items[k + 1]));
        return true;
      }
      default: return false;
    }
  }

  // Globals, calls of them and object state.
  bool call_or_build(std::uint8_t op) {
    switch (op) {
      case 'c': {  // GLOBAL
        // Two statements fix the order of reading: the module's line comes before the name's.
        const std::string_view module = line();
        const std::string_view name = line();
        push(global(module, name));
        return true;
      }
      case 0x93: {  // STACK_GLOBAL
        // The name was pushed last, so it comes off before the module.
        Ref name = pop();
        Ref module = pop();
        if (name->kind != Kind::text || module->kind != Kind::text) {
          fail("STACK_GLOBAL is given something other than two texts");
        }
        push(global(module->text, name->text));
        return true;
      }
      case 'R': {  // REDUCE
        Ref args = pop();
        Ref callable = pop();
        args->sealed = true;
        push(reduce(*callable, *args));
        return true;
      }
      case 'b': {  // BUILD
        Ref state = pop();
        // Sealed before the call, so a state that is also the object being built fails in
        // `check_mutable`.
        state->sealed = true;
        // The object is filled in place and stays on the stack, so memo entries for it see the
        // finished array or dtype.
        build(*top(), *state);
        return true;
      }
      default: return false;
    }
  }

  // The memo.
  bool use_memo(std::uint8_t op) {
    switch (op) {
      case 'q': put(u8()); return true;              // BINPUT
      case 'r': put(unsigned_le(4)); return true;    // LONG_BINPUT
      // The index is not in the stream but is the number of entries so far: the first MEMOIZE gets
      // 0, the next 1.
      case 0x94: put(memo_.size()); return true;     // MEMOIZE
      case 'h': get(u8()); return true;              // BINGET
      case 'j': get(unsigned_le(4)); return true;    // LONG_BINGET
      default: return false;
    }
  }

  // Keeps the stream's memory alive; byte strings and array views made from the stream share it.
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> in_;
  // A reference, not a copy: the caller's string has to outlive the machine, as it does in `run`,
  // where the machine is a temporary.
  const std::string& what_;
  std::size_t pos_ = 0;
  std::vector<Ref> stack_;
  std::vector<std::vector<Ref>> frames_;
  std::unordered_map<std::uint64_t, Ref> memo_;
};

}  // namespace

// `stream` must lie in memory that `owner` keeps alive, because the result may point into it after
// this call. Malformed or unsupported input throws a `ValueError` that starts with `what`.
Ref run(std::shared_ptr<const void> owner, std::span<const std::uint8_t> stream,
        const std::string& what) {
  return Machine(std::move(owner), stream, what).run();
}

std::string text_of(const Object& obj, std::string_view role, const std::string& what) {
  if (obj.kind == Kind::text) return obj.text;
  // A Python 2 string is raw bytes, read here as Latin-1 and turned into UTF-8.
  if (obj.kind == Kind::py2_string) {
    std::string out;
    out.reserve(obj.bytes.size);
    for (std::size_t i = 0; i < obj.bytes.size; ++i) {
      const std::uint8_t c = obj.bytes.data[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Bytes from 0x80 on become two: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9, the
        // reverse of what `latin1_bytes` does.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return out;
  }
  throw ValueError(what + ": " + std::string(role) + " is not a text");
}

}  // namespace kestrova_qnf::zidud::pickle
