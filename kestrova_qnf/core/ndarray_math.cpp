// Element-wise arithmetic and math, reductions, matmul and random numbers.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/core/ndarray_detail.hpp"

namespace kestrova_qnf {

using detail::is_complex_v;

namespace {

// The comparisons must stay together at the end, starting with eq, because is_comparison tests the
// enumerator's position. An arithmetic operator added after eq would be given a bool output array.
enum class BinOp { add, sub, mul, div, floordiv, mod, pow, max, min, eq, ne, lt, le, gt, ge };

bool is_comparison(BinOp op) { return op >= BinOp::eq; }

// Rounds the quotient toward negative infinity, where C++ division truncates toward zero. For -7
// and 2 the truncated quotient is -3 with remainder -1; the signs of the operands differ, so the
// result drops to -4.
template <class T>
T int_floordiv(T a, T b) {
  // Integer division by zero is undefined behaviour in C++, so a zero divisor yields 0 for that
  // element instead of being divided.
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    // The lowest int32 or int64 value divided by -1 does not fit its type and would be undefined
    // behaviour. Negating with wrap_sub gives the same answer for the other values without
    // performing that division.
    if (b == -1) return detail::wrap_sub<T>(0, a);
    T q = static_cast<T>(a / b);
    if ((a % b) != 0 && ((a < 0) != (b < 0))) --q;
    return q;
  } else {
    return static_cast<T>(a / b);
  }
}

// Gives the remainder the sign of the divisor, which keeps it consistent with int_floordiv: -7 mod
// 2 starts as -1 and becomes 1, since -4 * 2 + 1 = -7. Likewise 7 mod -2 goes from 1 to -1.
template <class T>
T int_mod(T a, T b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    // The remainder by -1 is 0 for any value, and returning early avoids the overflowing division
    // that the % operator would imply for the lowest value.
    if (b == -1) return 0;
    T r = static_cast<T>(a % b);
    if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
    return r;
  } else {
    return static_cast<T>(a % b);
  }
}

// numpy's floating divmod.
template <class T>
void float_divmod(T a, T b, T& floordiv, T& mod) {
  // fmod truncates, so at this point the remainder has the sign of a; the steps below move it to
  // the sign of b.
  mod = std::fmod(a, b);
  // With a zero divisor mod keeps the NaN that fmod returned, and the quotient becomes a signed
  // infinity, or NaN for 0 / 0.
  if (b == 0) {
    floordiv = a / b;
    return;
  }
  // Taking the remainder off first makes the division come out whole, apart from rounding error.
  T div = (a - mod) / b;
  if (mod != 0) {
    // Shifting the remainder by one divisor must be matched by one less in the quotient. For -7
    // and 2, mod goes from -1 to 1 and div from -3 to -4.
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1;
    }
  } else {
    // An exact division still returns a signed zero that follows the divisor, so 4 mod -2 is -0.0.
    mod = std::copysign(T(0), b);
  }
  if (div != 0) {
    // Snaps div to the nearest whole number. If rounding left 2.9999 instead of 3, floor gives 2,
    // the gap exceeds one half, and 1 is added back.
    floordiv = std::floor(div);
    if (div - floordiv > T(0.5)) floordiv += 1;
  } else {
    // A zero quotient takes the sign of the real quotient, so the sign is not lost when the result
    // is zero.
    floordiv = std::copysign(T(0), a / b);
  }
}

// Squares the base once per exponent bit and multiplies it in where the bit is set. For 2 to the
// 10 (binary 1010) the base runs 2, 4, 16, 256, and the result picks up 4 and then 256, giving
// 1024. An exponent of 0 gives 1 for any base, 0 included.
template <class T>
T int_pow(T base, T exp) {
  if constexpr (std::is_signed_v<T>) {
    // Thrown from inside the element loop of binary, so a single negative exponent abandons the
    // whole operation.
    if (exp < 0) throw ValueError("Integers to negative integer powers are not allowed.");
  }
  T result = 1;
  auto e = static_cast<std::make_unsigned_t<T>>(exp);
  while (e) {
    if (e & 1u) result = detail::wrap_mul(result, base);
    base = detail::wrap_mul(base, base);
    e >>= 1;
  }
  return result;
}

// Computes one element of an arithmetic operator; comparisons go to compare_value instead. The
// return type is deduced, so the returns within one type branch must agree, and binary casts the
// result back to T.
template <class T>
auto binary_value(BinOp op, T x, T y) {
  if constexpr (is_complex_v<T>) {
    switch (op) {
      case BinOp::add: return x + y;
      case BinOp::sub: return x - y;
      case BinOp::mul: return x * y;
      case BinOp::div: return x / y;
      case BinOp::pow: return std::pow(x, y);
      default: break;
    }
    // Reached for floordiv, mod, max and min, which have no complex case above.
    throw TypeError("operation not supported for complex numbers");
  } else if constexpr (std::is_same_v<T, bool>) {
    // On bools, addition and maximum are a logical or, multiplication and minimum a logical and.
    // binary moves div to float64 and floordiv, mod and pow to int8 beforehand, which leaves
    // subtraction as the one arithmetic operator that reaches the throw.
    switch (op) {
      case BinOp::add:
      case BinOp::max: return static_cast<bool>(x || y);
      case BinOp::mul:
      case BinOp::min: return static_cast<bool>(x && y);
      default: break;
    }
    throw TypeError("numpy boolean subtract, the `-` operator, is not supported");
  } else if constexpr (std::is_floating_point_v<T>) {
    T f{}, m{};
    switch (op) {
      case BinOp::add: return x + y;
      case BinOp::sub: return x - y;
      case BinOp::mul: return x * y;
      case BinOp::div: return x / y;
      case BinOp::floordiv: float_divmod(x, y, f, m); return f;
      case BinOp::mod: float_divmod(x, y, f, m); return m;
      case BinOp::pow: return static_cast<T>(std::pow(x, y));
      // std::max and std::min give an answer that depends on argument order when one side is NaN.
      // Testing for NaN first makes it propagate from either side.
      case BinOp::max: return std::isnan(x) ? x : std::isnan(y) ? y : std::max(x, y);
      case BinOp::min: return std::isnan(x) ? x : std::isnan(y) ? y : std::min(x, y);
      default: break;
    }
    return T{};
  } else {
    // There is no div case because binary converts integer operands to float64 before a true
    // division.
    switch (op) {
      case BinOp::add: return detail::wrap_add(x, y);
      case BinOp::sub: return detail::wrap_sub(x, y);
      case BinOp::mul: return detail::wrap_mul(x, y);
      case BinOp::floordiv: return int_floordiv(x, y);
      case BinOp::mod: return int_mod(x, y);
      case BinOp::pow: return int_pow(x, y);
      case BinOp::max: return std::max(x, y);
      case BinOp::min: return std::min(x, y);
      default: break;
    }
    return T{};
  }
}

// The default branch stands for ge, which is correct only while callers pass comparison operators.
// A NaN operand makes each floating comparison false except ne. Complex values have equality but
// no ordering.
template <class T>
bool compare_value(BinOp op, T x, T y) {
  if constexpr (is_complex_v<T>) {
    if (op == BinOp::eq) return x == y;
    if (op == BinOp::ne) return x != y;
    throw TypeError("ordering comparison not supported for complex numbers");
  } else {
    switch (op) {
      case BinOp::eq: return x == y;
      case BinOp::ne: return x != y;
      case BinOp::lt: return x < y;
      case BinOp::le: return x <= y;
      case BinOp::gt: return x > y;
      default: return x >= y;
    }
  }
}

// Works with two types: rt is the type the arithmetic result must have, ct the type the loop
// computes in. Both operands are converted to ct, the operator is applied over the broadcast
// shape, and a non-comparison result is converted back if the two differ.
NdArray binary(const NdArray& a, const NdArray& b, BinOp op) {
  DType rt = promote_types(a.dtype(), b.dtype());
  // True division of whole numbers needs a fractional result, so 7 / 2 gives 3.5 as float64.
  // Floating and complex types keep their promoted type.
  if (op == BinOp::div && (rt.is_integer() || rt.is_bool())) rt = dtypes::float64;
  if (rt.is_bool() && (op == BinOp::floordiv || op == BinOp::mod || op == BinOp::pow)) {
    rt = dtypes::int8;
  }
  const Shape out_shape = broadcast_shapes(a.shape(), b.shape());
  // float16 is computed in float32 and rounded back to float16 once at the end.
  const DType ct = rt == dtypes::float16 ? dtypes::float32 : rt;
  const NdArray ac = astype(a, ct);
  const NdArray bc = astype(b, ct);
  const bool cmp = is_comparison(op);
  NdArray out = NdArray::empty(cmp ? dtypes::bool_ : ct, out_shape);
  detail::visit_dtype(ct, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // ct is never float16 here, so the Half instantiation has nothing to do at run time; the test
    // keeps the arithmetic from being compiled for it.
    if constexpr (!std::is_same_v<T, detail::Half>) {
      const T* pa = ac.data<T>();
      const T* pb = bc.data<T>();
      if (cmp) {
        bool* po = out.data<bool>();
        // Equal shapes share one flat index, which allows a plain loop. Otherwise o holds a
        // separate flat offset for each operand: with shapes (2,3) and (3), output 4 is row 1,
        // column 1 and reads pa[4] and pb[1].
        if (a.shape() == b.shape()) {
          for (std::int64_t i = 0; i < out.size(); ++i) po[i] = compare_value(op, pa[i], pb[i]);
        } else {
          detail::for_each_broadcast<2>(out_shape, {ac.shape(), bc.shape()}, [&](std::int64_t i, const auto& o) {
            po[i] = compare_value(op, pa[o[0]], pb[o[1]]);
          });
        }
      } else {
        T* po = out.data<T>();
        if (a.shape() == b.shape()) {
          for (std::int64_t i = 0; i < out.size(); ++i) po[i] = static_cast<T>(binary_value(op, pa[i], pb[i]));
        } else {
          detail::for_each_broadcast<2>(out_shape, {ac.shape(), bc.shape()}, [&](std::int64_t i, const auto& o) {
            po[i] = static_cast<T>(binary_value(op, pa[o[0]], pb[o[1]]));
          });
        }
      }
    }
  });
  if (!cmp && rt != ct) out = astype(out, rt);
  return out;
}

enum class UnOp { neg, abs, sqrt, exp, log, sin, cos, tanh, floor, ceil, rint };

// Applies one function to one value. Complex abs is absent because its result is real and so
// cannot be returned as T; absolute computes it separately.
template <class T>
T unary_value(UnOp op, T x) {
  if constexpr (is_complex_v<T>) {
    switch (op) {
      case UnOp::neg: return -x;
      case UnOp::sqrt: return std::sqrt(x);
      case UnOp::exp: return std::exp(x);
      case UnOp::log: return std::log(x);
      case UnOp::sin: return std::sin(x);
      case UnOp::cos: return std::cos(x);
      case UnOp::tanh: return std::tanh(x);
      // Real and imaginary parts are rounded independently. nearbyint follows the current rounding
      // mode, which by default sends ties to the even neighbour.
      case UnOp::rint: return T(std::nearbyint(x.real()), std::nearbyint(x.imag()));
      default: break;
    }
    throw TypeError("operation not supported for complex numbers");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (op == UnOp::abs || op == UnOp::rint) return x;
    throw TypeError("The numpy boolean negative, the `-` operator, is not supported");
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (op) {
      case UnOp::neg: return -x;
      case UnOp::abs: return std::fabs(x);
      case UnOp::sqrt: return std::sqrt(x);
      case UnOp::exp: return std::exp(x);
      case UnOp::log: return std::log(x);
      case UnOp::sin: return std::sin(x);
      case UnOp::cos: return std::cos(x);
      case UnOp::tanh: return std::tanh(x);
      case UnOp::floor: return std::floor(x);
      case UnOp::ceil: return std::ceil(x);
      case UnOp::rint: return std::nearbyint(x);
    }
    return x;
  } else {
    switch (op) {
      case UnOp::neg: return detail::wrap_sub<T>(0, x);
      // The lowest signed value has no positive counterpart, so it wraps to itself: abs of -128 as
      // int8 stays -128.
      case UnOp::abs:
        if constexpr (std::is_signed_v<T>) return x < 0 ? detail::wrap_sub<T>(0, x) : x;
        return x;
      default: return x;
    }
  }
}

// The caller chooses the result type rt, and the loop takes the same float32 route for float16 as
// binary does.
NdArray unary(const NdArray& a, UnOp op, DType rt) {
  const DType ct = rt == dtypes::float16 ? dtypes::float32 : rt;
  const NdArray ac = astype(a, ct);
  NdArray out = NdArray::empty(ct, a.shape());
  detail::visit_dtype(ct, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, detail::Half>) {
      const T* pa = ac.data<T>();
      T* po = out.data<T>();
      for (std::int64_t i = 0; i < out.size(); ++i) po[i] = unary_value(op, pa[i]);
    }
  });
  return rt != ct ? astype(out, rt) : out;
}

// Picks a floating result type from the input type, so int32 input is computed and returned as
// float64 and int8 input as float16.
NdArray float_unary(const NdArray& a, UnOp op) { return unary(a, op, float_type_for(a.dtype())); }

}  // namespace

NdArray add(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::add); }
NdArray subtract(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::sub); }
NdArray multiply(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::mul); }
NdArray divide(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::div); }
NdArray floor_divide(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::floordiv); }
NdArray mod(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::mod); }
NdArray power(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::pow); }
NdArray maximum(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::max); }
NdArray minimum(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::min); }
NdArray equal(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::eq); }
NdArray not_equal(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::ne); }
NdArray less(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::lt); }
NdArray greater(const NdArray& a, const NdArray& b) { return binary(a, b, BinOp::gt); }

NdArray negative(const NdArray& a) { return unary(a, UnOp::neg, a.dtype()); }
// The magnitude of a complex number is real, so complex64 returns float32 and complex128 returns
// float64. Both are computed in double precision and narrowed at the end.
NdArray absolute(const NdArray& a) {
  if (a.dtype() == dtypes::complex64 || a.dtype() == dtypes::complex128) {
    const DType rt = a.dtype() == dtypes::complex64 ? dtypes::float32 : dtypes::float64;
    const NdArray ac = astype(a, dtypes::complex128);
    NdArray out = NdArray::empty(dtypes::float64, a.shape());
    const auto* pa = ac.data<std::complex<double>>();
    double* po = out.data<double>();
    for (std::int64_t i = 0; i < a.size(); ++i) po[i] = std::abs(pa[i]);
    return astype(out, rt);
  }
  return unary(a, UnOp::abs, a.dtype());
}
NdArray sqrt(const NdArray& a) { return float_unary(a, UnOp::sqrt); }
NdArray exp(const NdArray& a) { return float_unary(a, UnOp::exp); }
NdArray log(const NdArray& a) { return float_unary(a, UnOp::log); }
NdArray sin(const NdArray& a) { return float_unary(a, UnOp::sin); }
NdArray cos(const NdArray& a) { return float_unary(a, UnOp::cos); }
NdArray tanh(const NdArray& a) { return float_unary(a, UnOp::tanh); }
NdArray floor(const NdArray& a) {
  // Checked before any element is visited, so an empty complex array is refused as well.
  if (a.dtype().is_complex()) throw TypeError("floor is not supported for complex numbers");
  return float_unary(a, UnOp::floor);
}
NdArray ceil(const NdArray& a) {
  if (a.dtype().is_complex()) throw TypeError("ceil is not supported for complex numbers");
  return float_unary(a, UnOp::ceil);
}
NdArray round_half_even(const NdArray& a) {
  // Whole numbers need no rounding, but the caller still gets a deep copy rather than a handle
  // that shares storage with the input.
  if (a.dtype().is_integer() || a.dtype().is_bool()) return a.copy();
  return unary(a, UnOp::rint, a.dtype());
}

// Compares in double but stores the original value when it lies within the bounds, so an int64 too
// large for a double to hold exactly is not altered by the round trip. NaN fails both comparisons
// and passes through unchanged.
NdArray clip(const NdArray& a, double lo, double hi) {
  if (a.dtype().is_complex()) throw TypeError("clip is not supported for complex numbers");
  NdArray out = NdArray::empty(a.dtype(), a.shape());
  detail::visit_dtype(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!is_complex_v<T>) {
      for (std::int64_t i = 0; i < a.size(); ++i) {
        const auto v = detail::load<T>(a.raw_data(), i);
        const double d = static_cast<double>(v);
        if (d < lo) {
          detail::store<T>(out.raw_data(), i, lo);
        } else if (d > hi) {
          detail::store<T>(out.raw_data(), i, hi);
        } else {
          detail::store<T>(out.raw_data(), i, v);
        }
      }
    }
  });
  return out;
}

NdArray isfinite(const NdArray& a) {
  NdArray out = NdArray::empty(dtypes::bool_, a.shape());
  bool* po = out.data<bool>();
  detail::visit_dtype(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::int64_t i = 0; i < a.size(); ++i) {
      const auto v = detail::load<T>(a.raw_data(), i);
      if constexpr (is_complex_v<decltype(v)>) {
        po[i] = std::isfinite(v.real()) && std::isfinite(v.imag());
      } else if constexpr (std::is_floating_point_v<decltype(v)>) {
        po[i] = std::isfinite(v);
      } else {
        // Integers and bools have no infinity or NaN.
        po[i] = true;
      }
    }
  });
  return out;
}

// Selects whole elements as raw bytes, so one loop serves each element type. This relies on x and
// y having been converted to the same type first, which makes their element widths equal.
NdArray where(const NdArray& cond, const NdArray& x, const NdArray& y) {
  const DType rt = promote_types(x.dtype(), y.dtype());
  const Shape out_shape = broadcast_shapes(broadcast_shapes(cond.shape(), x.shape()), y.shape());
  const NdArray c = astype(cond, dtypes::bool_);
  const NdArray xc = astype(x, rt);
  const NdArray yc = astype(y, rt);
  NdArray out = NdArray::empty(rt, out_shape);
  const std::size_t w = rt.itemsize();
  const bool* pc = c.data<bool>();
  const auto* px = static_cast<const std::byte*>(xc.raw_data());
  const auto* py = static_cast<const std::byte*>(yc.raw_data());
  auto* po = static_cast<std::byte*>(out.raw_data());
  // The three offsets in o belong to cond, x and y in that order. They count elements, so they are
  // scaled by the width w before being added to byte pointers.
  detail::for_each_broadcast<3>(out_shape, {c.shape(), xc.shape(), yc.shape()},
                                [&](std::int64_t i, const auto& o) {
                                  const std::byte* src = pc[o[0]] ? px + o[1] * static_cast<std::int64_t>(w)
                                                                  : py + o[2] * static_cast<std::int64_t>(w);
                                  std::memcpy(po + i * static_cast<std::int64_t>(w), src, w);
                                });
  return out;
}

// Returns row-major positions in ascending order. nonzero, all and any are built on this list.
std::vector<std::int64_t> flatnonzero(const NdArray& a) {
  const NdArray b = astype(a, dtypes::bool_);
  const bool* p = b.data<bool>();
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < b.size(); ++i) {
    if (p[i]) out.push_back(i);
  }
  return out;
}

// Returns one list per axis; the entries at the same position in each list together give the
// coordinates of one nonzero element.
std::vector<std::vector<std::int64_t>> nonzero(const NdArray& a) {
  const auto flat = flatnonzero(a);
  const Shape strides = detail::contiguous_strides(a.shape());
  // An array without dimensions still gets one list, which receives a single 0 if its value is
  // nonzero.
  std::vector<std::vector<std::int64_t>> out(static_cast<std::size_t>(std::max<std::int64_t>(a.ndim(), 1)));
  for (auto f : flat) {
    if (a.ndim() == 0) {
      out[0].push_back(0);
      continue;
    }
    // Peels off one coordinate per axis, outermost first. In shape (2,2) the strides are 2 and 1,
    // so flat position 2 gives 2 / 2 = 1 and then 0 / 1 = 0.
    for (std::size_t d = 0; d < a.shape().size(); ++d) {
      out[d].push_back(f / strides[d]);
      f %= strides[d];
    }
  }
  return out;
}

// ---- reductions ----

namespace {

enum class RedOp { sum, prod, mean, min, max };

struct Reduction {
  Shape out_shape;   // without keepdims
  Shape keep_shape;  // reduced axes as 1
  // Becomes 0 when a reduced axis is empty, which is how reduce detects that there is nothing to
  // fold.
  std::int64_t count = 1;  // elements folded into each output
};

// Without axes the reduction covers every dimension, while an empty list of axes reduces none. For
// shape (2,3) and axis -1, keep_shape is (2,1), out_shape is (2) and count is 3.
Reduction plan_reduction(const NdArray& a, const Axes& axes) {
  Reduction r;
  std::vector<bool> reduced(static_cast<std::size_t>(a.ndim()), !axes.has_value());
  if (axes) {
    for (auto ax : *axes) {
      // Normalizing before the duplicate test catches one axis named in two ways, such as 0 and -2
      // on a two-dimensional array.
      const auto n = static_cast<std::size_t>(detail::normalize_axis(ax, a.ndim()));
      if (reduced[n]) throw ValueError("duplicate value in 'axis'");
      reduced[n] = true;
    }
  }
  for (std::size_t d = 0; d < a.shape().size(); ++d) {
    if (reduced[d]) {
      r.keep_shape.push_back(1);
      r.count *= a.shape()[d];
    } else {
      r.keep_shape.push_back(a.shape()[d]);
      r.out_shape.push_back(a.shape()[d]);
    }
  }
  return r;
}

// Folds the input into an accumulator shaped like keep_shape, then converts the type and drops the
// unit axes at the end if keepdims is off. The result type is decided separately from the wider
// type used while folding.
NdArray reduce(const NdArray& a, const Axes& axes, bool keepdims, RedOp op) {
  const Reduction r = plan_reduction(a, axes);
  const Shape& shape = keepdims ? r.keep_shape : r.out_shape;
  // Both shapes hold the same number of elements, since they differ only in axes of length 1.
  const std::int64_t out_n = checked_numel(r.keep_shape);
  const DType t = a.dtype();
  DType rt = t;
  // Integer totals widen to 64 bits so that small types do not overflow: 200 + 100 in uint8 gives
  // 300. Floating and complex inputs keep their type.
  if (op == RedOp::sum || op == RedOp::prod) {
    if (t.is_bool() || t.is_signed_integer()) rt = dtypes::int64;
    if (t.is_unsigned()) rt = dtypes::uint64;
  } else if (op == RedOp::mean) {
    // Minimum and maximum have no starting value for an empty fold, whereas sum and prod fall back
    // on 0 and 1 and mean yields NaN. If there are no outputs either, nothing needs a value and no
    // error is raised.
    if (t.is_bool() || t.is_integer()) rt = dtypes::float64;
  } else if (r.count == 0 && out_n > 0) {
    throw ValueError(fmt::format("zero-size array to reduction operation {} which has no identity",
                                 op == RedOp::min ? "minimum" : "maximum"));
  }
  // Accumulate in the widest type of the family, then convert once.
  const DType acc_t = t.is_complex() ? dtypes::complex128
                      : (t.is_float() || op == RedOp::mean) ? dtypes::float64
                      : t.is_unsigned() ? dtypes::uint64
                                        : dtypes::int64;
  const NdArray src = astype(a, acc_t);
  // Zero is the right start for sum and mean. prod overwrites it with 1 below, and min and max
  // ignore it with the help of seen.
  NdArray acc = NdArray::zeros(acc_t, r.keep_shape);
  detail::visit_dtype(acc_t, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::complex<double>>) {
      T* po = acc.data<T>();
      const T* ps = src.data<T>();
      // Marks the outputs that already hold a real element. Without it the initial 0 would take
      // part, and the minimum of 4 and 5 would come out as 0.
      std::vector<bool> seen;
      if (op == RedOp::prod) std::fill(po, po + out_n, T(1));
      if (op == RedOp::min || op == RedOp::max) seen.assign(static_cast<std::size_t>(out_n), false);
      // The broadcast runs the opposite way from binary: the input shape is walked and keep_shape
      // is stretched over it, so o[0] is the output that element i folds into. For shape (2,3)
      // reduced on axis 0, elements 1 and 4 both reach output 1.
      detail::for_each_broadcast<1>(a.shape(), {r.keep_shape}, [&](std::int64_t i, const auto& o) {
        T& dst = po[o[0]];
        const T v = ps[i];
        switch (op) {
          case RedOp::sum:
          case RedOp::mean: dst = detail::wrap_add(dst, v); break;
          case RedOp::prod: dst = detail::wrap_mul(dst, v); break;
          case RedOp::min:
          case RedOp::max:
            if constexpr (is_complex_v<T>) {
              throw TypeError("minimum/maximum are not supported for complex numbers");
            } else {
              auto idx = static_cast<std::size_t>(o[0]);
              if (!seen[idx]) {
                dst = v;
                seen[idx] = true;
              } else if constexpr (std::is_floating_point_v<T>) {
                // Once an output is NaN it stays NaN; the break leaves the switch and skips the
                // comparison.
                if (std::isnan(dst)) break;
                if (std::isnan(v)) dst = v;
                else dst = op == RedOp::min ? std::min(dst, v) : std::max(dst, v);
              } else {
                dst = op == RedOp::min ? std::min(dst, v) : std::max(dst, v);
              }
            }
            break;
        }
      });
      // mean accumulates in double or complex double, so the integer instantiations need no
      // division step.
      if constexpr (std::is_same_v<T, double> || is_complex_v<T>) {
        if (op == RedOp::mean) {
          for (std::int64_t i = 0; i < out_n; ++i) {
            po[i] = r.count ? po[i] / static_cast<double>(r.count) : T(std::nan(""));
          }
        }
      }
    }
  });
  // The type conversion narrows where needed, such as an int32 maximum folded in int64. Replacing
  // the shape is valid because the element count is unchanged.
  return astype(acc, rt).with_shape(shape);
}

}  // namespace

NdArray sum(const NdArray& a, const Axes& axes, bool keepdims) { return reduce(a, axes, keepdims, RedOp::sum); }
NdArray prod(const NdArray& a, const Axes& axes, bool keepdims) { return reduce(a, axes, keepdims, RedOp::prod); }
NdArray mean(const NdArray& a, const Axes& axes, bool keepdims) { return reduce(a, axes, keepdims, RedOp::mean); }
NdArray amin(const NdArray& a, const Axes& axes, bool keepdims) { return reduce(a, axes, keepdims, RedOp::min); }
NdArray amax(const NdArray& a, const Axes& axes, bool keepdims) { return reduce(a, axes, keepdims, RedOp::max); }

// Holds for an empty array, where both counts are 0; any returns false for the same input.
bool all(const NdArray& a) { return static_cast<std::int64_t>(flatnonzero(a).size()) == a.size(); }
bool any(const NdArray& a) { return !flatnonzero(a).empty(); }

// Differing shapes count as unequal and are not broadcast. Since NaN never equals NaN, an array
// that contains one is not equal to itself.
bool array_equal(const NdArray& a, const NdArray& b) {
  if (a.shape() != b.shape()) return false;
  return all(equal(a, b));
}

// ---- matmul ----

NdArray matmul(const NdArray& a0, const NdArray& b0) {
  if (a0.ndim() == 0 || b0.ndim() == 0) throw ValueError("matmul: Input operand does not have enough dimensions");
  const bool a_vec = a0.ndim() == 1;
  const bool b_vec = b0.ndim() == 1;
  // A one-dimensional left operand becomes a single row and a right one a single column, so the
  // rest of the function handles matrices only. The added axis is left out of final_shape at the
  // end.
  const NdArray a = a_vec ? reshape(a0, {1, a0.shape()[0]}) : a0;
  const NdArray b = b_vec ? reshape(b0, {b0.shape()[0], 1}) : b0;
  const std::int64_t m = a.shape()[a.shape().size() - 2];
  const std::int64_t k = a.shape().back();
  const std::int64_t k2 = b.shape()[b.shape().size() - 2];
  const std::int64_t n = b.shape().back();
  if (k != k2) {
    throw ValueError(fmt::format("matmul: Input operand 1 has a mismatch in its core dimension 0 (size {} is different from {})", k2, k));
  }
  // All axes before the last two are batch axes and broadcast against each other; the matrix axes
  // do not.
  const Shape a_batch(a.shape().begin(), a.shape().end() - 2);
  const Shape b_batch(b.shape().begin(), b.shape().end() - 2);
  const Shape batch = broadcast_shapes(a_batch, b_batch);
  const DType rt = promote_types(a.dtype(), b.dtype());
  const DType ct = rt == dtypes::float16 ? dtypes::float32 : rt;
  const NdArray ac = astype(a, ct);
  const NdArray bc = astype(b, ct);
  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  // Must start at zero because the products are added into it. It also makes the result all zeros
  // when the shared dimension k is 0.
  NdArray out = NdArray::zeros(ct, out_shape);
  detail::visit_dtype(ct, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!std::is_same_v<T, detail::Half>) {
      const T* pa = ac.data<T>();
      const T* pb = bc.data<T>();
      T* po = out.data<T>();
      // Multiplies one pair of matrices. The arguments count whole matrices, not elements, and are
      // scaled by the matrix sizes to find where each one starts.
      auto one = [&](std::int64_t ob, std::int64_t oa, std::int64_t obb) {
        const T* A = pa + oa * m * k;
        const T* B = pb + obb * k * n;
        T* C = po + ob * m * n;
        for (std::int64_t i = 0; i < m; ++i) {
          // With p outside j, the inner loop runs along rows of B and C, which lie next to each
          // other in memory. For row {1,2,3} times {{1,0},{0,1},{1,1}}, the output row grows from
          // {1,0} to {1,2} to {4,5}.
          for (std::int64_t p = 0; p < k; ++p) {
            const T av = A[i * k + p];
            // For bools a product is a logical and, and the sum over p a logical or.
            if constexpr (std::is_same_v<T, bool>) {
              for (std::int64_t j = 0; j < n; ++j) C[i * n + j] = C[i * n + j] || (av && B[p * n + j]);
            } else {
              for (std::int64_t j = 0; j < n; ++j) C[i * n + j] = detail::wrap_add(C[i * n + j], detail::wrap_mul(av, B[p * n + j]));
            }
          }
        }
      };
      // Operands without batch axes need exactly one product.
      if (batch.empty()) {
        one(0, 0, 0);
      } else {
        detail::for_each_broadcast<2>(batch, {a_batch, b_batch},
                                      [&](std::int64_t i, const auto& o) { one(i, o[0], o[1]); });
      }
    }
  });
  NdArray res = rt != ct ? astype(out, rt) : out;
  // Two vectors leave an empty shape here, so their product is a scalar array.
  Shape final_shape = batch;
  if (!a_vec) final_shape.push_back(m);
  if (!b_vec) final_shape.push_back(n);
  return res.with_shape(final_shape);
}

// ---- random numbers ----

RandomState::RandomState(std::uint32_t seed) : engine_(seed) {}

// Joins the top 27 bits of one draw and the top 26 of the next into a 53-bit integer, then divides
// by 2 to the 53. The largest result is just below 1. Each call uses two engine outputs, and their
// order is part of the reproducible stream.
double RandomState::random_sample() {
  const std::uint32_t a = static_cast<std::uint32_t>(engine_()) >> 5;
  const std::uint32_t b = static_cast<std::uint32_t>(engine_()) >> 6;
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

// Returns a value from low up to but not including high. Draws are masked to the bit width of the
// range and repeated while they are too large, which avoids the bias of a modulo. For low 0 and
// high 6 the range is 5 and the mask 7, so 6 and 7 are drawn again.
std::int64_t RandomState::randint(std::int64_t low, std::int64_t high) {
  if (high <= low) throw ValueError(fmt::format("low >= high: {} >= {}", low, high));
  // Subtracting as unsigned stays well defined even when low and high are further apart than int64
  // can express.
  const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) - 1;
  // A single possible value is returned without using any engine output.
  if (range == 0) return low;
  std::uint64_t mask = range;
  // Copies the highest set bit into each position below it, with shifts of 1, 2, 4 up to 32; 5
  // (binary 101) becomes 7 (binary 111).
  for (int shift = 1; shift < 64; shift <<= 1) mask |= mask >> shift;
  std::uint64_t v = 0;
  do {
    // Small ranges use one engine output per attempt and larger ones two, high half first.
    // Changing this would change the later numbers for a given seed.
    if (range <= 0xffffffffu) {
      v = static_cast<std::uint32_t>(engine_()) & mask;
    } else {
      const std::uint64_t hi = static_cast<std::uint32_t>(engine_());
      v = ((hi << 32) | static_cast<std::uint32_t>(engine_())) & mask;
    }
  } while (v > range);
  // Adding as unsigned lets a negative low wrap to the right answer: -3 with an offset of 5 gives
  // 2.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + v);
}

// Fills in row-major order through the scalar overload, so it yields the same stream as that many
// single calls.
NdArray RandomState::random_sample(const Shape& shape) {
  NdArray out = NdArray::empty(dtypes::float64, shape);
  double* p = out.data<double>();
  for (std::int64_t i = 0; i < out.size(); ++i) p[i] = random_sample();
  return out;
}

}  // namespace kestrova_qnf
