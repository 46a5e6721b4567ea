#pragma once
// Internal helpers shared by the array operation sources: type dispatch, element
// conversion and index walking. Not part of the public interface.

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float16.hpp"
#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::detail {

// Tag for float16 elements (stored as uint16_t bit patterns).
struct Half {
  std::uint16_t bits;
};

template <class T>
struct Tag {
  using type = T;
};

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<std::complex<T>> = true;

// Calls f(Tag<T>{}) with T the element type of `t` (Half for float16). object: TypeError.
template <class F>
decltype(auto) visit_dtype(DType t, F&& f) {
  using K = DType::Kind;
  switch (t.kind()) {
    case K::float32: return f(Tag<float>{});
    case K::float16: return f(Tag<Half>{});
    case K::float64: return f(Tag<double>{});
    case K::int8: return f(Tag<std::int8_t>{});
    case K::uint8: return f(Tag<std::uint8_t>{});
    case K::int16: return f(Tag<std::int16_t>{});
    case K::uint16: return f(Tag<std::uint16_t>{});
    case K::int32: return f(Tag<std::int32_t>{});
    case K::uint32: return f(Tag<std::uint32_t>{});
    case K::int64: return f(Tag<std::int64_t>{});
    case K::uint64: return f(Tag<std::uint64_t>{});
    case K::bool_: return f(Tag<bool>{});
    case K::complex64: return f(Tag<std::complex<float>>{});
    case K::complex128: return f(Tag<std::complex<double>>{});
    case K::object: break;
  }
  throw TypeError("arrays of element type object support no numeric operation");
}

// Storage type of an element tag.
template <class T>
struct storage {
  using type = T;
};
template <>
struct storage<Half> {
  using type = std::uint16_t;
};
template <class T>
using storage_t = typename storage<T>::type;

// Reads one element as its natural computing type (float for Half).
template <class T>
inline auto load(const void* base, std::int64_t i) {
  storage_t<T> v;
  std::memcpy(&v, static_cast<const char*>(base) + i * sizeof(v), sizeof(v));
  if constexpr (std::is_same_v<T, Half>) {
    return half_to_float(v);
  } else {
    return v;
  }
}

// Saturating float -> integer conversion; NaN gives 0.
template <class I>
inline I saturate_cast(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Converts a computed value to element type D with astype rules, returning storage.
template <class D, class V>
inline storage_t<D> convert(V v) {
  if constexpr (is_complex_v<V>) {
    if constexpr (is_complex_v<D>) {
      return D(static_cast<typename D::value_type>(v.real()),
               static_cast<typename D::value_type>(v.imag()));
    } else if constexpr (std::is_same_v<D, bool>) {
      return v.real() != 0 || v.imag() != 0;
    } else {
      return convert<D>(v.real());
    }
  } else if constexpr (is_complex_v<D>) {
    return D(static_cast<typename D::value_type>(v), 0);
  } else if constexpr (std::is_same_v<D, bool>) {
    return v != 0;
  } else if constexpr (std::is_same_v<D, Half>) {
    return float_to_half(static_cast<float>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_floating_point_v<V>) {
    return saturate_cast<D>(static_cast<double>(v));
  } else {
    return static_cast<D>(v);
  }
}

template <class D, class V>
inline void store(void* base, std::int64_t i, V v) {
  storage_t<D> s = convert<D>(v);
  std::memcpy(static_cast<char*>(base) + i * sizeof(s), &s, sizeof(s));
}

// Wrapping integer arithmetic (numpy wraps; signed overflow must not be undefined here).
template <class T>
inline T wrap_add(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}
template <class T>
inline T wrap_sub(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}
template <class T>
inline T wrap_mul(T a, T b) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    using U = std::make_unsigned_t<T>;
    using W = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
    return static_cast<T>(static_cast<U>(static_cast<W>(static_cast<U>(a)) *
                                         static_cast<W>(static_cast<U>(b))));
  } else {
    return a * b;
  }
}

// The type used to compute on elements of tag T: float for Half, T otherwise.
template <class T>
struct compute {
  using type = T;
};
template <>
struct compute<Half> {
  using type = float;
};
template <class T>
using compute_t = typename compute<T>::type;

// Row-major strides in elements.
Shape contiguous_strides(const Shape& shape);

// Normalises an axis against ndim (negative counts from the end); out of range: IndexError
// with numpy's wording.
std::int64_t normalize_axis(std::int64_t axis, std::int64_t ndim);

// Copies the elements of `src` selected by one index list per axis into a new array of
// shape [len(idx[0]), len(idx[1]), ...]. Indices must be in range.
NdArray gather(const NdArray& src, const std::vector<std::vector<std::int64_t>>& idx);

// Walks an output shape and, per element, the flat offsets of up to three broadcast
// operands (stride 0 on broadcast axes). Calls f(out_index, off0, off1, off2).
template <std::size_t N, class F>
void for_each_broadcast(const Shape& out_shape, const std::array<Shape, N>& in_shapes, F&& f) {
  const std::size_t nd = out_shape.size();
  std::array<std::vector<std::int64_t>, N> strides;
  for (std::size_t k = 0; k < N; ++k) {
    const Shape& s = in_shapes[k];
    const Shape cs = contiguous_strides(s);
    strides[k].assign(nd, 0);
    const std::size_t off = nd - s.size();
    for (std::size_t d = 0; d < s.size(); ++d) {
      strides[k][off + d] = (s[d] == 1 && out_shape[off + d] != 1) ? 0 : cs[d];
    }
  }
  const std::int64_t total = checked_numel(out_shape);
  if (total == 0) return;
  std::vector<std::int64_t> counter(nd, 0);
  std::array<std::int64_t, N> offs{};
  for (std::int64_t i = 0; i < total; ++i) {
    f(i, offs);
    for (std::size_t d = nd; d-- > 0;) {
      ++counter[d];
      for (std::size_t k = 0; k < N; ++k) offs[k] += strides[k][d];
      if (counter[d] < out_shape[d]) break;
      for (std::size_t k = 0; k < N; ++k) offs[k] -= strides[k][d] * out_shape[d];
      counter[d] = 0;
    }
  }
}

}  // namespace kestrova_qnf::detail
