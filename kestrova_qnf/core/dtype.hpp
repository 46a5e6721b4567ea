#pragma once
// Element types of arrays and of graph nodes, named as the array facility names them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova_qnf {

class DType {
 public:
  enum class Kind : std::uint8_t {
    float32,
    float16,
    float64,
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    bool_,
    complex64,
    complex128,
    object,  // string tensors; such arrays hold no numeric data
  };
  static constexpr int kCount = 15;

  constexpr DType() : kind_(Kind::float32) {}
  constexpr DType(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  // Parses an element-type name ("float32", "int8", ...). Unknown names: TypeError. Tests name
  // types through it; the converter parses names with try_from_name.
  static DType from_name(std::string_view name);
  // Like from_name, but returns false instead of raising.
  static bool try_from_name(std::string_view name, DType& out);

  constexpr Kind kind() const { return kind_; }
  const std::string& name() const;
  // Bytes per element (0 for object).
  std::size_t itemsize() const;

  bool is_bool() const { return kind_ == Kind::bool_; }
  bool is_integer() const;   // signed or unsigned integer, not bool
  bool is_signed_integer() const;
  bool is_unsigned() const;  // unsigned integer
  bool is_float() const;     // float16/32/64
  bool is_complex() const;
  bool is_numeric() const { return kind_ != Kind::object; }

  friend constexpr bool operator==(DType a, DType b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

namespace dtypes {
inline constexpr DType float32{DType::Kind::float32};
inline constexpr DType float16{DType::Kind::float16};
inline constexpr DType float64{DType::Kind::float64};
inline constexpr DType int8{DType::Kind::int8};
inline constexpr DType uint8{DType::Kind::uint8};
inline constexpr DType int16{DType::Kind::int16};
inline constexpr DType uint16{DType::Kind::uint16};
inline constexpr DType int32{DType::Kind::int32};
inline constexpr DType uint32{DType::Kind::uint32};
inline constexpr DType int64{DType::Kind::int64};
inline constexpr DType uint64{DType::Kind::uint64};
inline constexpr DType bool_{DType::Kind::bool_};
inline constexpr DType complex64{DType::Kind::complex64};
inline constexpr DType complex128{DType::Kind::complex128};
inline constexpr DType object{DType::Kind::object};
}  // namespace dtypes

// numpy's type promotion for two array operands (no value-based casting): the smallest
// type both can be cast to safely. int8+uint8 -> int16, int64+uint64 -> float64,
// float32+int32 -> float64, float16+int16 -> float32, bool+X -> X.
DType promote_types(DType a, DType b);

// The smallest float type that holds every value of an integer or bool type safely
// (the result type of numpy's float math functions on such input): int8/uint8/bool ->
// float16, int16/uint16 -> float32, wider -> float64. Float and complex types map to
// themselves.
DType float_type_for(DType t);

}  // namespace kestrova_qnf

template <>
struct std::hash<kestrova_qnf::DType> {
  std::size_t operator()(kestrova_qnf::DType t) const noexcept {
    return std::hash<int>()(static_cast<int>(t.kind()));
  }
};
