#pragma once
// n-dimensional arrays with a run-time element type, numpy-like semantics.
//
// An NdArray is a shape plus a handle to shared, row-major contiguous storage: copying an
// NdArray shares the storage (reference semantics), copy() makes a deep copy. Storage may
// be a view over a buffer loaded from a file; the view keeps that buffer alive, so weights
// are not copied on import. Code that changes values builds a new array and stores it in
// place of the old one, unless it explicitly means to change an array in place.
//
// A transposition of a large constant may be deferred (deferred_transpose): the array then
// holds its source and the permutation, and the elements are laid out on first access, or
// written straight to their destination by copy_elements_to without ever being held.
//
// Operations are free functions declared below: construction, astype, shape operations,
// element-wise arithmetic and math with numpy broadcasting and numpy's type promotion
// (see promote_types), reductions, matmul and friends.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrova_qnf/core/dtype.hpp"

namespace kestrova_qnf {

using Shape = std::vector<std::int64_t>;

// Largest array payload the converter allocates (bytes). Sizes read from model files
// are checked against it before anything is allocated.
inline constexpr std::uint64_t kMaxArrayBytes = std::uint64_t{8} << 30;

// Number of elements of a shape. Negative dimensions, overflow or a payload above
// kMaxArrayBytes for elements of `itemsize` bytes raise ValueError.
std::int64_t checked_numel(const Shape& shape, std::size_t itemsize = 1);

// The C++ type that stores one element of a given DType (float16 is stored as its
// uint16_t bit pattern).
template <class T>
constexpr bool is_storage_type_of(DType t) {
  using K = DType::Kind;
  switch (t.kind()) {
    case K::float32: return std::is_same_v<T, float>;
    case K::float16: return std::is_same_v<T, std::uint16_t>;
    case K::float64: return std::is_same_v<T, double>;
    case K::int8: return std::is_same_v<T, std::int8_t>;
    case K::uint8: return std::is_same_v<T, std::uint8_t>;
    case K::int16: return std::is_same_v<T, std::int16_t>;
    case K::uint16: return std::is_same_v<T, std::uint16_t>;
    case K::int32: return std::is_same_v<T, std::int32_t>;
    case K::uint32: return std::is_same_v<T, std::uint32_t>;
    case K::int64: return std::is_same_v<T, std::int64_t>;
    case K::uint64: return std::is_same_v<T, std::uint64_t>;
    case K::bool_: return std::is_same_v<T, bool>;
    case K::complex64: return std::is_same_v<T, std::complex<float>>;
    case K::complex128: return std::is_same_v<T, std::complex<double>>;
    case K::object: return false;
  }
  return false;
}

// The DType whose storage type is T (uint16_t maps to uint16, not float16).
template <class T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, float>) return dtypes::float32;
  else if constexpr (std::is_same_v<T, double>) return dtypes::float64;
  else if constexpr (std::is_same_v<T, std::int8_t>) return dtypes::int8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return dtypes::uint8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return dtypes::int16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return dtypes::uint16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return dtypes::int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return dtypes::uint32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return dtypes::int64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return dtypes::uint64;
  else if constexpr (std::is_same_v<T, bool>) return dtypes::bool_;
  else if constexpr (std::is_same_v<T, std::complex<float>>) return dtypes::complex64;
  else if constexpr (std::is_same_v<T, std::complex<double>>) return dtypes::complex128;
  else static_assert(sizeof(T) == 0, "not an array storage type");
}

class NdArray {
 public:
  // An empty float32 array of shape [0].
  NdArray();

  // ---- construction ----
  // Zero-filled storage of the given type and shape.
  static NdArray zeros(DType dtype, const Shape& shape);
  // Storage left unwritten (numpy's empty): for code that writes every element before
  // anything reads it; saves a pass over large arrays.
  static NdArray empty(DType dtype, const Shape& shape);
  static NdArray ones(DType dtype, const Shape& shape);
  static NdArray full(DType dtype, const Shape& shape, double value);
  // A 0-d array holding one value converted to dtype (astype rules).
  static NdArray scalar(DType dtype, double value);
  // From values; the shape defaults to [values.size()]; a shape whose element count
  // differs from values.size() is a ValueError.
  template <class T>
  static NdArray from_vector(const std::vector<T>& values, std::optional<Shape> shape = {});
  // From numbers converted to dtype with astype rules.
  static NdArray from_doubles(DType dtype, const std::vector<double>& values,
                              std::optional<Shape> shape = {});
  static NdArray from_ints(DType dtype, const std::vector<std::int64_t>& values,
                           std::optional<Shape> shape = {});
  // Copies little-endian raw bytes. nbytes must equal numel(shape) * itemsize.
  static NdArray from_bytes(DType dtype, const Shape& shape, const void* data, std::size_t nbytes);
  // Zero-copy view over bytes kept alive by `owner`. nbytes must equal the payload size;
  // data not aligned for the element type is copied instead.
  static NdArray view(std::shared_ptr<const void> owner, const void* data, std::size_t nbytes,
                      DType dtype, const Shape& shape);

  // ---- properties ----
  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  std::int64_t ndim() const { return static_cast<std::int64_t>(shape_.size()); }
  std::int64_t size() const { return numel_; }
  std::size_t nbytes() const { return static_cast<std::size_t>(numel_) * dtype_.itemsize(); }
  bool empty() const { return numel_ == 0; }

  // Raw storage. Writing through these changes every array that shares the storage.
  void* raw_data() { return storage(); }
  const void* raw_data() const { return storage(); }
  std::span<const std::byte> bytes() const { return {storage(), nbytes()}; }
  // Writes the elements in row-major order to `dst` (nbytes() bytes, not overlapping this
  // array's storage). A deferred transposition is carried out straight into `dst`.
  void copy_elements_to(void* dst) const;
  // The next piece of those bytes, from byte `first` on: at most `max_bytes` (yet at least
  // one row of a deferred transposition, whose pieces start at the ends of earlier ones),
  // written into `piece`. Returns the piece's size, 0 past the end.
  std::size_t copy_elements_to(std::vector<std::byte>& piece, std::size_t first,
                               std::size_t max_bytes) const;
  // Whether the elements are a transposition not yet carried out.
  bool is_deferred() const;

  // Typed storage access; T must be the storage type of dtype() (TypeError otherwise).
  template <class T>
  T* data() {
    check_storage<T>();
    return reinterpret_cast<T*>(storage());
  }
  template <class T>
  const T* data() const {
    check_storage<T>();
    return reinterpret_cast<const T*>(storage());
  }
  template <class T>
  std::span<const T> values() const {
    return {data<T>(), static_cast<std::size_t>(numel_)};
  }

  // Element access by flat (row-major) index with conversion; index checked.
  double get_double(std::int64_t flat_index) const;
  std::int64_t get_int(std::int64_t flat_index) const;  // floats truncated, saturating
  // astype rules; in place. Tests write single elements through it (get_double's twin).
  void set_double(std::int64_t flat_index, double value);
  std::vector<double> to_doubles() const;
  std::vector<std::int64_t> to_ints() const;
  // The only element of a one-element array (any shape).
  double item() const;

  // Deep copy with its own storage.
  NdArray copy() const;
  // Same shape and type, sharing storage (a new handle; reshape() also shares).
  bool shares_storage_with(const NdArray& other) const;

  // Short numpy-like text ("array([1, 2], dtype=int8)"), long arrays abbreviated.
  std::string to_string() const;

  // For operations in this module: an array sharing this storage under another shape
  // with the same element count.
  NdArray with_shape(const Shape& shape) const;

 private:
  template <class T>
  void check_storage() const {
    if (!is_storage_type_of<T>(dtype_)) throw_storage_mismatch();
  }
  [[noreturn]] void throw_storage_mismatch() const;
  static NdArray allocate_array(DType dtype, const Shape& shape, bool zero_fill);

  friend NdArray deferred_transpose(const NdArray& a, const std::vector<std::int64_t>& perm);
  struct PendingTranspose;
  std::byte* storage() const { return data_ ? data_.get() : carry_out_transpose(); }
  std::byte* carry_out_transpose() const;

  DType dtype_;
  Shape shape_;
  std::int64_t numel_ = 0;
  // Null only while a deferred transposition has not been carried out for this handle.
  mutable std::shared_ptr<std::byte> data_;
  std::shared_ptr<PendingTranspose> pending_;
};

template <class T>
NdArray NdArray::from_vector(const std::vector<T>& values, std::optional<Shape> shape) {
  const Shape s = shape ? *shape : Shape{static_cast<std::int64_t>(values.size())};
  if constexpr (std::is_same_v<T, bool>) {
    const std::vector<std::uint8_t> bytes(values.begin(), values.end());
    return from_bytes(dtypes::bool_, s, bytes.data(), bytes.size());
  } else {
    return from_bytes(dtype_of<T>(), s, values.data(), values.size() * sizeof(T));
  }
}

// ---- type conversion ----
// numpy's astype: float -> integer saturates at the target's range (NaN -> 0),
// integer -> narrower integer wraps, anything -> bool is "not zero", complex -> real keeps
// the real part. Returns the same array (shared) when the type already matches.
NdArray astype(const NdArray& a, DType dtype);

// ---- shape operations ----
// One dimension may be -1 (inferred). Shares storage.
NdArray reshape(const NdArray& a, const Shape& shape);
// Output axis i takes input axis perm[i]; an empty perm reverses the axes.
NdArray transpose(const NdArray& a, const std::vector<std::int64_t>& perm = {});
// The same, written into `out`'s existing storage, which must have the permuted shape and
// a's element type and must not overlap a's storage.
void transpose_into(const NdArray& a, const std::vector<std::int64_t>& perm, NdArray& out);
// transpose(a, perm), carried out only when its elements are first read, or straight into
// the destination of copy_elements_to: a large constant that is re-laid on its way to the
// output file is then written once and never held twice. Copies of the result share the
// one transposition. `a` must not be changed in place afterwards.
NdArray deferred_transpose(const NdArray& a, const std::vector<std::int64_t>& perm);
NdArray concatenate(const std::vector<NdArray>& arrays, std::int64_t axis = 0);
NdArray stack(const std::vector<NdArray>& arrays, std::int64_t axis = 0);
// Removes the listed size-1 axes, or every size-1 axis when none is listed.
NdArray squeeze(const NdArray& a, const std::optional<std::vector<std::int64_t>>& axes = {});
NdArray expand_dims(const NdArray& a, std::int64_t axis);
// Elements at `indices` along `axis` (negative indices count from the end).
NdArray take(const NdArray& a, const std::vector<std::int64_t>& indices, std::int64_t axis);
// Reverses the listed axes.
NdArray flip(const NdArray& a, const std::vector<std::int64_t>& axes);
NdArray broadcast_to(const NdArray& a, const Shape& shape);
// The broadcast shape of two shapes (numpy rules); mismatch: ValueError.
Shape broadcast_shapes(const Shape& a, const Shape& b);

// One entry per leading axis; missing entries take the whole axis. start/stop follow
// Python slicing (negative counts from the end, clamped, absent = the natural bound).
struct SliceSpec {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> stop;
  std::int64_t step = 1;  // never 0
};
NdArray slice(const NdArray& a, const std::vector<SliceSpec>& specs);

// ---- element-wise arithmetic (numpy broadcasting and promotion) ----
// power, minimum and the math and reductions below that the converter does not call (log,
// sin, cos, ceil, isfinite, nonzero, prod, mean) stay for the test evaluator and the tests.
NdArray add(const NdArray& a, const NdArray& b);
NdArray subtract(const NdArray& a, const NdArray& b);
NdArray multiply(const NdArray& a, const NdArray& b);
// True division: integer operands give float64.
NdArray divide(const NdArray& a, const NdArray& b);
NdArray floor_divide(const NdArray& a, const NdArray& b);
// numpy's mod: the result takes the sign of the divisor.
NdArray mod(const NdArray& a, const NdArray& b);
NdArray power(const NdArray& a, const NdArray& b);
NdArray maximum(const NdArray& a, const NdArray& b);
NdArray minimum(const NdArray& a, const NdArray& b);

// Comparisons give bool arrays.
NdArray equal(const NdArray& a, const NdArray& b);
NdArray not_equal(const NdArray& a, const NdArray& b);
NdArray less(const NdArray& a, const NdArray& b);
NdArray greater(const NdArray& a, const NdArray& b);

// ---- element-wise math ----
NdArray negative(const NdArray& a);
NdArray absolute(const NdArray& a);
// Float functions: integer and bool input computes in float_type_for(dtype).
NdArray sqrt(const NdArray& a);
NdArray exp(const NdArray& a);
NdArray log(const NdArray& a);
NdArray sin(const NdArray& a);
NdArray cos(const NdArray& a);
NdArray tanh(const NdArray& a);
NdArray floor(const NdArray& a);
NdArray ceil(const NdArray& a);
// Round half to even (numpy's round/rint); integers unchanged.
NdArray round_half_even(const NdArray& a);
NdArray clip(const NdArray& a, double lo, double hi);
NdArray isfinite(const NdArray& a);
// cond (any type, non-zero = true) ? x : y, broadcast, promoted type.
NdArray where(const NdArray& cond, const NdArray& x, const NdArray& y);
// Flat indices of the non-zero elements, row-major.
std::vector<std::int64_t> flatnonzero(const NdArray& a);
// One index list per axis, like numpy's nonzero.
std::vector<std::vector<std::int64_t>> nonzero(const NdArray& a);

// ---- reductions ----
// `axes` absent = all axes. sum/prod: signed integers and bool accumulate to int64,
// unsigned to uint64, floats keep their type. mean: integers give float64.
// min/max of an empty selection raise ValueError.
using Axes = std::optional<std::vector<std::int64_t>>;
NdArray sum(const NdArray& a, const Axes& axes = {}, bool keepdims = false);
NdArray prod(const NdArray& a, const Axes& axes = {}, bool keepdims = false);
NdArray mean(const NdArray& a, const Axes& axes = {}, bool keepdims = false);
NdArray amin(const NdArray& a, const Axes& axes = {}, bool keepdims = false);
NdArray amax(const NdArray& a, const Axes& axes = {}, bool keepdims = false);
bool all(const NdArray& a);
bool any(const NdArray& a);
// Exact equality of shape and values (types may differ, values compared as numbers).
bool array_equal(const NdArray& a, const NdArray& b);

// ---- linear algebra ----
// 2-D @ 2-D (1-D operands are treated as numpy does); promoted type.
NdArray matmul(const NdArray& a, const NdArray& b);

// ---- random numbers ----
// A seeded generator whose stream matches numpy's legacy RandomState(seed).
class RandomState {
 public:
  explicit RandomState(std::uint32_t seed);
  // Uniform in [0, 1), 53-bit resolution.
  double random_sample();
  // Samples as a float64 array of the given shape.
  NdArray random_sample(const Shape& shape);
  // Uniform integer in [low, high), drawn as numpy's legacy randint draws it (masked
  // rejection on 32-bit draws, or on 64-bit draws for ranges beyond 32 bits). high <= low
  // is a ValueError.
  std::int64_t randint(std::int64_t low, std::int64_t high);

 private:
  std::mt19937 engine_;  // same initialisation and stream as numpy's MT19937
};

}  // namespace kestrova_qnf
