/*
 * Answers questions about element types from tables indexed by the numeric value of DType::Kind.
 * Sizes and names come from one literal table; promotion results come from a square table that is
 * filled from promote_rule on first use. Each table is a function-local static, so it is built
 * once, thread-safely, and can be used during the start-up of other files.
 */
#include "kestrova_qnf/core/dtype.hpp"

#include <array>

#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {
namespace {

struct TypeInfo {
  const char* name;
  std::size_t itemsize;
};

// Rows must stand in the order of DType::Kind, since the kind is the index. A row too many does
// not compile, but a missing one does and leaves a null name at the end, so a new kind needs its
// row here and a new kCount.
const std::array<TypeInfo, DType::kCount>& infos() {
  static const std::array<TypeInfo, DType::kCount> table = {{
      {"float32", 4},
      {"float16", 2},
      {"float64", 8},
      {"int8", 1},
      {"uint8", 1},
      {"int16", 2},
      {"uint16", 2},
      {"int32", 4},
      {"uint32", 4},
      {"int64", 8},
      {"uint64", 8},
      {"bool", 1},
      {"complex64", 8},
      {"complex128", 16},
      {"object", 0},
  }};
  return table;
}

// Holds the names as strings so that DType::name() can return a reference that stays valid until
// program exit.
const std::array<std::string, DType::kCount>& names() {
  static const std::array<std::string, DType::kCount> table = [] {
    std::array<std::string, DType::kCount> out;
    for (int i = 0; i < DType::kCount; ++i) out[i] = infos()[i].name;
    return out;
  }();
  return table;
}

int index_of(DType t) { return static_cast<int>(t.kind()); }

}  // namespace

// Leaves `out` untouched when no name matches. The comparison is exact, including case.
bool DType::try_from_name(std::string_view name, DType& out) {
  for (int i = 0; i < kCount; ++i) {
    if (names()[i] == name) {
      out = DType(static_cast<Kind>(i));
      return true;
    }
  }
  return false;
}

DType DType::from_name(std::string_view name) {
  DType out;
  if (!try_from_name(name, out)) {
    throw TypeError("data type '" + std::string(name) + "' not understood");
  }
  return out;
}

const std::string& DType::name() const { return names()[index_of(*this)]; }

std::size_t DType::itemsize() const { return infos()[index_of(*this)].itemsize; }

bool DType::is_integer() const { return is_signed_integer() || is_unsigned(); }

bool DType::is_signed_integer() const {
  return kind_ == Kind::int8 || kind_ == Kind::int16 || kind_ == Kind::int32 ||
         kind_ == Kind::int64;
}

bool DType::is_unsigned() const {
  return kind_ == Kind::uint8 || kind_ == Kind::uint16 || kind_ == Kind::uint32 ||
         kind_ == Kind::uint64;
}

bool DType::is_float() const {
  return kind_ == Kind::float16 || kind_ == Kind::float32 || kind_ == Kind::float64;
}

bool DType::is_complex() const { return kind_ == Kind::complex64 || kind_ == Kind::complex128; }

// Goes by size alone once floats, complex types and bool are handled, so object, with size 0, ends
// up as float64; promote_rule deals with object before calling this.
DType float_type_for(DType t) {
  if (t.is_float() || t.is_complex()) return t;
  if (t.is_bool() || t.itemsize() == 1) return dtypes::float16;
  if (t.itemsize() == 2) return dtypes::float32;
  return dtypes::float64;
}

namespace {

// The promotion rule from which the table below is built once.
DType promote_rule(DType a, DType b) {
  if (a == b) return a;
  if (a == dtypes::object || b == dtypes::object) return dtypes::object;
  if (a.is_bool()) return b;
  if (b.is_bool()) return a;
  auto size = [](DType t) { return t.itemsize(); };
  if (a.is_complex() || b.is_complex()) {
    // complex64 holds what float32 holds; anything needing float64 widens to complex128.
    DType other = a.is_complex() ? b : a;
    DType cplx = a.is_complex() ? a : b;
    if (other.is_complex()) return size(a) >= size(b) ? a : b;
    // The other operand is first turned into a float type: int16 gives float32, which complex64
    // can hold, while int32 gives float64 and so complex128.
    DType f = float_type_for(other);
    if (f == dtypes::float64 || cplx == dtypes::complex128) return dtypes::complex128;
    return dtypes::complex64;
  }
  if (a.is_float() || b.is_float()) {
    // Integers count as the float type that holds them: for float16 and int16 this compares
    // float16 with float32 and yields float32.
    DType fa = float_type_for(a);
    DType fb = float_type_for(b);
    return size(fa) >= size(fb) ? fa : fb;
  }
  // Both integers.
  if (a.is_unsigned() == b.is_unsigned()) return size(a) >= size(b) ? a : b;
  DType s = a.is_unsigned() ? b : a;
  DType u = a.is_unsigned() ? a : b;
  // A wider signed type holds every value of the unsigned one: int32 with uint8 stays int32.
  if (size(s) > size(u)) return s;
  // Here the signed type is no wider than the unsigned one, so the result is the signed type twice
  // as wide as the unsigned: int8 with uint16 gives int32. Nothing is wider than uint64 among the
  // integers, hence float64.
  switch (u.kind()) {
    case DType::Kind::uint8:
      return dtypes::int16;
    case DType::Kind::uint16:
      return dtypes::int32;
    case DType::Kind::uint32:
      return dtypes::int64;
    default:
      return dtypes::float64;
  }
}

using PromotionTable = std::array<std::array<DType, DType::kCount>, DType::kCount>;

const PromotionTable& promotion_table() {
  static const PromotionTable table = [] {
    PromotionTable t{};
    for (int i = 0; i < DType::kCount; ++i) {
      for (int j = 0; j < DType::kCount; ++j) {
        // Both orders of each pair are computed and stored, so a lookup needs no sorting of its
        // operands.
        t[i][j] = promote_rule(DType(static_cast<DType::Kind>(i)),
                               DType(static_cast<DType::Kind>(j)));
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

DType promote_types(DType a, DType b) { return promotion_table()[index_of(a)][index_of(b)]; }

}  // namespace kestrova_qnf
