// NdArray storage, construction, conversion and shape operations.

#include "kestrova_qnf/core/ndarray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <sstream>

#include "kestrova_qnf/core/allocation_budget.hpp"
#include "kestrova_qnf/core/buffers.hpp"
#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/ndarray_detail.hpp"

namespace kestrova_qnf {

using detail::Tag;

namespace {

// Spells a shape as a Python tuple for error messages: no axes gives "()", {3} gives "(3,)" and
// {2, 3} gives "(2, 3)".
std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

// The returned pointer shares the array buffer's control block, so releasing the last handle still
// frees it as an array, with the deleter that allocate_buffer gave it.
std::shared_ptr<std::byte> allocate(std::size_t nbytes, bool zero_fill) {
  std::shared_ptr<std::byte[]> buffer = allocate_buffer(nbytes, zero_fill);
  return std::shared_ptr<std::byte>(buffer, buffer.get());
}

}  // namespace

// Multiplies the extents into an element count, refusing a shape whose bytes would pass
// kMaxArrayBytes. `itemsize` only sets the limit; the result counts elements, not bytes. A shape
// with no axes counts as 1 element.
std::int64_t checked_numel(const Shape& shape, std::size_t itemsize) {
  for (auto d : shape) {
    if (d < 0) throw ValueError("negative dimensions are not allowed");
    // Returning here keeps a zero extent out of the loop below, which divides by each extent.
    if (d == 0) return 0;
  }
  std::uint64_t n = 1;
  const std::uint64_t limit = kMaxArrayBytes / std::max<std::size_t>(itemsize, 1);
  for (auto d : shape) {
    // Dividing the limit instead of multiplying n keeps the test itself from overflowing: n >
    // limit / d holds exactly when n * d would pass the limit. With a limit of 100 and n = 30, an
    // extent of 4 is refused (30 > 25) and 3 is accepted (30 <= 33).
    if (n > limit / static_cast<std::uint64_t>(d)) {
      throw ValueError("array of shape " + shape_text(shape) + " is too large");
    }
    n *= static_cast<std::uint64_t>(d);
  }
  if (n > limit) throw ValueError("array of shape " + shape_text(shape) + " is too large");
  return static_cast<std::int64_t>(n);
}

NdArray::NdArray() : dtype_(dtypes::float32), shape_{0}, numel_(0), data_(allocate(0, true)) {}

void NdArray::throw_storage_mismatch() const {
  throw TypeError("array of element type " + dtype_.name() + " accessed as another type");
}

// The common path of zeros, empty and full: it checks the type, then the size, then charges the
// budget, and only then asks for memory. With zero_fill false the elements are indeterminate and
// the caller has to write each one before it is read.
NdArray NdArray::allocate_array(DType dtype, const Shape& shape, bool zero_fill) {
  if (!dtype.is_numeric()) throw TypeError("arrays of element type object are not supported");
  NdArray a;
  a.dtype_ = dtype;
  a.shape_ = shape;
  a.numel_ = checked_numel(shape, dtype.itemsize());
  // Charged before the buffer is requested, so that a charge that throws leaves nothing allocated
  // for the elements. The description is passed as a callable rather than as finished text.
  charge_allocation(a.nbytes(), [&] {
    return "an array of shape " + shape_text(shape) + " and element type " + dtype.name();
  });
  a.data_ = allocate(a.nbytes(), zero_fill);
  return a;
}

NdArray NdArray::zeros(DType dtype, const Shape& shape) { return allocate_array(dtype, shape, true); }

NdArray NdArray::empty(DType dtype, const Shape& shape) { return allocate_array(dtype, shape, false); }

NdArray NdArray::full(DType dtype, const Shape& shape, double value) {
  // Negative zero compares equal to 0.0 but has its sign bit set, so it takes the filling path
  // below; a zero-filled buffer would lose the sign.
  if (value == 0.0 && !std::signbit(value)) return zeros(dtype, shape);
  NdArray a = empty(dtype, shape);
  detail::visit_dtype(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Converted once, outside the fill, so that each element receives the same stored value.
    const auto v = detail::convert<T>(value);
    auto* p = reinterpret_cast<detail::storage_t<T>*>(a.storage());
    std::fill(p, p + a.numel_, v);
  });
  return a;
}

NdArray NdArray::ones(DType dtype, const Shape& shape) { return full(dtype, shape, 1.0); }

// An empty shape has one element, because the product of no extents is 1. The result is 0-d, not
// an array of shape (1,).
NdArray NdArray::scalar(DType dtype, double value) { return full(dtype, {}, value); }

namespace {
// An array of `dtype` holding `values` converted with astype rules.
template <class V>
NdArray from_numbers(DType dtype, const std::vector<V>& values, const std::optional<Shape>& shape) {
  // Without a shape the result is one-dimensional, as long as `values`. With one, the element
  // counts must agree: six values fit {2, 3}, while {4} is refused below.
  NdArray a = NdArray::empty(dtype, shape ? *shape : Shape{static_cast<std::int64_t>(values.size())});
  if (static_cast<std::size_t>(a.size()) != values.size()) {
    throw ValueError(fmt::format("cannot reshape array of size {} into shape {}", values.size(),
                                 shape_text(a.shape())));
  }
  detail::visit_dtype(dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Each value goes straight from V to the element type. Integers given to from_ints are
      // therefore not passed through double, which could not hold every int64 exactly.
      detail::store<T>(a.raw_data(), static_cast<std::int64_t>(i), values[i]);
    }
  });
  return a;
}
}  // namespace

NdArray NdArray::from_doubles(DType dtype, const std::vector<double>& values,
                              std::optional<Shape> shape) {
  return from_numbers(dtype, values, shape);
}

NdArray NdArray::from_ints(DType dtype, const std::vector<std::int64_t>& values,
                           std::optional<Shape> shape) {
  return from_numbers(dtype, values, shape);
}

// Copies the buffer into storage of its own, so `data` need not outlive the call. The byte count
// must match the shape exactly; a longer buffer is refused just as a shorter one is.
NdArray NdArray::from_bytes(DType dtype, const Shape& shape, const void* data,
                            std::size_t nbytes) {
  NdArray a = empty(dtype, shape);
  if (a.nbytes() != nbytes) {
    throw ValueError(fmt::format("buffer of {} bytes does not hold an array of shape {} and type {}",
                                 nbytes, shape_text(shape), dtype.name()));
  }
  // memcpy requires valid pointers even for a length of zero, so an empty array, whose `data` may
  // be null, skips it.
  if (nbytes) std::memcpy(a.storage(), data, nbytes);
  return a;
}

// Wraps elements that already lie in memory instead of copying them, where their alignment allows
// it. The array then keeps `owner` alive, and `data` must stay valid for as long as `owner` does.
// The size rules are those of from_bytes.
NdArray NdArray::view(std::shared_ptr<const void> owner, const void* data, std::size_t nbytes,
                      DType dtype, const Shape& shape) {
  if (!dtype.is_numeric()) throw TypeError("arrays of element type object are not supported");
  const std::int64_t n = checked_numel(shape, dtype.itemsize());
  if (static_cast<std::size_t>(n) * dtype.itemsize() != nbytes) {
    throw ValueError(fmt::format("buffer of {} bytes does not hold an array of shape {} and type {}",
                                 nbytes, shape_text(shape), dtype.name()));
  }
  // A complex element needs only the alignment of one of its two parts: an 8-byte complex element
  // may start at any multiple of 4.
  const std::size_t align = dtype.is_complex() ? dtype.itemsize() / 2 : dtype.itemsize();
  // Typed access to a misaligned element is undefined, so such a buffer is copied into storage of
  // its own. A null pointer goes the same way, which gives an empty array ordinary storage.
  if (data == nullptr || reinterpret_cast<std::uintptr_t>(data) % std::max<std::size_t>(align, 1) != 0) {
    return from_bytes(dtype, shape, data, nbytes);
  }
  NdArray a;
  a.dtype_ = dtype;
  a.shape_ = shape;
  a.numel_ = n;
  auto* p = const_cast<std::byte*>(static_cast<const std::byte*>(data));
  // The aliasing constructor takes its lifetime from `owner` and its address from `p`, so `data`
  // may point into the middle of what `owner` holds, such as one tensor inside a loaded model
  // file.
  a.data_ = std::shared_ptr<std::byte>(std::const_pointer_cast<void>(owner), p);
  return a;
}

// Changes only the shape and leaves numel_ and the elements as they are, so the caller must pass a
// shape with the same element count; nothing is checked here. A transposition still pending stays
// attached, which is why carry_out_transpose does not rely on shape_.
NdArray NdArray::with_shape(const Shape& shape) const {
  NdArray a = *this;
  a.shape_ = shape;
  return a;
}

namespace {
// Flat indices count elements in row-major order from 0. Negative ones are refused, unlike axis
// numbers, which normalize_axis counts from the end.
std::int64_t check_flat(std::int64_t i, std::int64_t n) {
  if (i < 0 || i >= n) {
    throw IndexError(fmt::format("index {} is out of bounds for size {}", i, n));
  }
  return i;
}
}  // namespace

double NdArray::get_double(std::int64_t flat_index) const {
  check_flat(flat_index, numel_);
  return detail::visit_dtype(dtype_, [&](auto tag) -> double {
    using T = typename decltype(tag)::type;
    auto v = detail::load<T>(storage(), flat_index);
    // A complex element yields its real part; the imaginary part is dropped without an error.
    if constexpr (detail::is_complex_v<decltype(v)>) {
      return static_cast<double>(v.real());
    } else {
      return static_cast<double>(v);
    }
  });
}

// Converts from the stored type directly rather than through get_double, so an int64 element such
// as 9007199254740993 (2^53 + 1), which a double cannot hold, comes back exact.
std::int64_t NdArray::get_int(std::int64_t flat_index) const {
  check_flat(flat_index, numel_);
  return detail::visit_dtype(dtype_, [&](auto tag) -> std::int64_t {
    using T = typename decltype(tag)::type;
    auto v = detail::load<T>(storage(), flat_index);
    return detail::convert<std::int64_t>(v);
  });
}

void NdArray::set_double(std::int64_t flat_index, double value) {
  check_flat(flat_index, numel_);
  detail::visit_dtype(dtype_, [&](auto tag) {
    using T = typename decltype(tag)::type;
    detail::store<T>(storage(), flat_index, value);
  });
}

// Copies the elements out in flat order. The type is dispatched once, outside the loop, so no
// element pays for a type switch or a bounds check; calling get_double in a loop would pay for
// both.
std::vector<double> NdArray::to_doubles() const {
  std::vector<double> out(static_cast<std::size_t>(numel_));
  detail::visit_dtype(dtype_, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::int64_t i = 0; i < numel_; ++i) {
      auto v = detail::load<T>(storage(), i);
      if constexpr (detail::is_complex_v<decltype(v)>) {
        out[static_cast<std::size_t>(i)] = static_cast<double>(v.real());
      } else {
        out[static_cast<std::size_t>(i)] = static_cast<double>(v);
      }
    }
  });
  return out;
}

std::vector<std::int64_t> NdArray::to_ints() const {
  std::vector<std::int64_t> out(static_cast<std::size_t>(numel_));
  detail::visit_dtype(dtype_, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::int64_t i = 0; i < numel_; ++i) {
      out[static_cast<std::size_t>(i)] = detail::convert<std::int64_t>(detail::load<T>(storage(), i));
    }
  });
  return out;
}

double NdArray::item() const {
  // The element count decides, not the rank: shapes (), (1,) and (1, 1) are accepted alike.
  if (numel_ != 1) {
    throw ValueError("can only convert an array of size 1 to a Python scalar");
  }
  return get_double(0);
}

// Allocates through empty, so the copy is charged to the budget like any new array. Reading
// storage() means that a deferred source is laid out first.
NdArray NdArray::copy() const {
  NdArray a = empty(dtype_, shape_);
  if (nbytes()) std::memcpy(a.storage(), storage(), nbytes());
  return a;
}

std::string NdArray::to_string() const {
  std::ostringstream os;
  os << "array(";
  // At most this many elements are formatted and printed; a longer array ends in ", ..." so that a
  // message about a large constant stays bounded.
  const std::int64_t limit = 1000;
  std::vector<std::string> items;
  detail::visit_dtype(dtype_, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::int64_t i = 0; i < std::min(numel_, limit); ++i) {
      auto v = detail::load<T>(storage(), i);
      if constexpr (detail::is_complex_v<decltype(v)>) {
        // The test for bool has to come before the one for integers, since std::is_integral also
        // holds for bool and would print 1 and 0 in place of True and False.
        items.push_back(fmt::format("({}+{}j)", v.real(), v.imag()));
      } else if constexpr (std::is_same_v<decltype(v), bool>) {
        items.push_back(v ? "True" : "False");
      } else if constexpr (std::is_integral_v<decltype(v)>) {
        items.push_back(fmt::format("{}", static_cast<std::int64_t>(v)));
      } else {
        items.push_back(fmt::format("{}", v));
      }
    }
  });
  // Nested brackets following the shape.
  if (shape_.empty()) {
    os << (items.empty() ? "" : items[0]);
  } else {
    Shape strides = detail::contiguous_strides(shape_);
    for (std::int64_t i = 0; i < std::min(numel_, limit); ++i) {
      int opens = 0;
      for (std::size_t d = 0; d < shape_.size(); ++d) {
        if (i % strides[d] == 0) ++opens;
      }
      if (i > 0) os << ", ";
      os << std::string(static_cast<std::size_t>(opens), '[') << items[static_cast<std::size_t>(i)];
      int closes = 0;
      for (std::size_t d = 0; d < shape_.size(); ++d) {
        if ((i + 1) % strides[d] == 0) ++closes;
      }
      os << std::string(static_cast<std::size_t>(closes), ']');
    }
    if (numel_ > limit) os << ", ...";
    // No element was printed for an empty array, so its brackets are written here, one pair per
    // axis: shape (0, 3) shows as [[]].
    if (numel_ == 0) os << std::string(shape_.size(), '[') << std::string(shape_.size(), ']');
  }
  os << ", dtype=" << dtype_.name() << ")";
  return os.str();
}

// ---------------------------------------------------------------------------------------

namespace detail {

// Row-major strides counted in elements, not bytes: shape (2, 3, 4) gives (12, 4, 1). A zero
// extent counts as 1, so (2, 0, 4) gives (4, 4, 1) and no stride becomes zero.
Shape contiguous_strides(const Shape& shape) {
  // An empty array may have dimensions whose product passes 64 bits: checked.
  Shape s(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) {
    s[d - 1] = checked_mul(s[d], std::max<std::int64_t>(shape[d], 1), "Array strides");
  }
  return s;
}

// Maps an axis counted from the end to its place from the front: with ndim 4, -1 becomes 3 and -4
// becomes 0, while 4 and -5 are refused. With ndim 0 no axis is valid.
std::int64_t normalize_axis(std::int64_t axis, std::int64_t ndim) {
  if (axis < -ndim || axis >= ndim) {
    throw IndexError(fmt::format("axis {} is out of bounds for array of dimension {}", axis, ndim));
  }
  return axis < 0 ? axis + ndim : axis;
}

namespace {
// Copies elements of W bytes, reading axis d of the source at the positions in idx[d]. Only the
// width matters, not the type, so one instance serves all types of that size. Each list must be
// non-empty and its entries within the axis; gather ensures the first, its callers the second.
template <std::size_t W>
void gather_impl(const std::byte* src, std::byte* dst, const Shape& src_strides,
                 const std::vector<std::vector<std::int64_t>>& idx, std::int64_t total) {
  const std::size_t nd = idx.size();
  // With no axes there is a single element and no idx[nd - 1] to read below.
  if (nd == 0) {
    std::memcpy(dst, src, W);
    return;
  }
  std::vector<std::size_t> counter(nd, 0);
  // Source position, in elements, of the current outer indices plus the first entry of the last
  // axis. For strides (3, 1) and lists {1} and {0, 2} it starts at 3, and the inner loop reads
  // elements 3 and 5.
  std::int64_t offset = 0;
  for (std::size_t d = 0; d < nd; ++d) offset += idx[d][0] * src_strides[d];
  const auto& last = idx[nd - 1];
  const std::int64_t last_stride = src_strides[nd - 1];
  std::int64_t out = 0;
  // Since `offset` includes the last axis's first entry, that part is subtracted to form `base`;
  // otherwise it would be counted twice when the inner loop adds each entry of `last`.
  while (out < total) {
    // Inner axis in one tight loop.
    const std::int64_t base = offset - last[0] * last_stride;
    for (std::size_t j = 0; j < last.size(); ++j) {
      std::memcpy(dst + (out++) * W, src + (base + last[j] * last_stride) * W, W);
    }
    // Advance the outer axes.
    std::size_t d = nd - 1;
    bool done = true;
    // An odometer over the outer axes, the innermost of them turning fastest. An axis that has run
    // through its list goes back to its first entry and carries to the next axis outward; when
    // each has carried, or there is no outer axis, `done` stays true and the walk ends.
    while (d-- > 0) {
      offset -= idx[d][counter[d]] * src_strides[d];
      if (++counter[d] < idx[d].size()) {
        offset += idx[d][counter[d]] * src_strides[d];
        done = false;
        break;
      }
      counter[d] = 0;
      offset += idx[d][0] * src_strides[d];
    }
    if (done) break;
  }
}
}  // namespace

// Builds a new array from one index list per source axis, in which positions may repeat, be left
// out or run backwards. take, flip, broadcast_to and slice only prepare such lists. The entries
// must already be non-negative and in range, as they are not checked here.
NdArray gather(const NdArray& src, const std::vector<std::vector<std::int64_t>>& idx) {
  Shape out_shape;
  for (const auto& v : idx) out_shape.push_back(static_cast<std::int64_t>(v.size()));
  NdArray out = NdArray::empty(src.dtype(), out_shape);
  // gather_impl reads the first entry of each list, so a result with an empty list has to leave
  // before it.
  if (out.size() == 0) return out;
  const Shape strides = contiguous_strides(src.shape());
  const auto* s = static_cast<const std::byte*>(src.raw_data());
  auto* d = static_cast<std::byte*>(out.raw_data());
  switch (src.dtype().itemsize()) {
    case 1: gather_impl<1>(s, d, strides, idx, out.size()); break;
    case 2: gather_impl<2>(s, d, strides, idx, out.size()); break;
    case 4: gather_impl<4>(s, d, strides, idx, out.size()); break;
    case 8: gather_impl<8>(s, d, strides, idx, out.size()); break;
    case 16: gather_impl<16>(s, d, strides, idx, out.size()); break;
    default: throw TypeError("unsupported element size");
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

NdArray astype(const NdArray& a, DType dtype) {
  // Equal types need no conversion, so the array is handed back without allocating; use copy()
  // where separate storage is needed.
  if (a.dtype() == dtype) return a;
  NdArray out = NdArray::empty(dtype, a.shape());
  const void* src = a.raw_data();
  void* dst = out.raw_data();
  const std::int64_t n = a.size();
  // The dispatches are nested so that each pair of types gets its own loop, and a value goes from
  // S to D without passing through a common type in between.
  detail::visit_dtype(a.dtype(), [&](auto stag) {
    using S = typename decltype(stag)::type;
    detail::visit_dtype(dtype, [&](auto dtag) {
      using D = typename decltype(dtag)::type;
      for (std::int64_t i = 0; i < n; ++i) detail::store<D>(dst, i, detail::load<S>(src, i));
    });
  });
  return out;
}

// Gives the same elements a new shape, where one extent may be -1 and is worked out from the
// others: 24 elements as (2, -1, 4) have known = 8, so the -1 becomes 3. No elements move, as the
// result comes from with_shape.
NdArray reshape(const NdArray& a, const Shape& shape) {
  Shape s = shape;
  std::int64_t known = 1;
  int infer = -1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == -1) {
      if (infer >= 0) throw ValueError("can only specify one unknown dimension");
      infer = static_cast<int>(i);
    } else if (s[i] < 0) {
      throw ValueError("negative dimensions are not allowed");
    } else {
      // Sizes may come from model files: a product beyond int64 is refused, not wrapped.
      if (s[i] != 0 && known > std::numeric_limits<std::int64_t>::max() / s[i]) {
        throw ValueError(fmt::format("cannot reshape array of size {} into shape {}", a.size(),
                                     shape_text(shape)));
      }
      known *= s[i];
    }
  }
  if (infer >= 0) {
    // With a zero among the known extents, any value would fit the unknown one, so it is refused
    // as ambiguous. The test also keeps the remainder from dividing by zero.
    if (known == 0 || a.size() % known != 0) {
      throw ValueError(fmt::format("cannot reshape array of size {} into shape {}", a.size(),
                                   shape_text(shape)));
    }
    s[static_cast<std::size_t>(infer)] = a.size() / known;
  }
  // This is the check that with_shape leaves to its caller. It covers shapes given in full: 6
  // elements into {4} are refused here.
  if (checked_numel(s) != a.size()) {
    throw ValueError(
        fmt::format("cannot reshape array of size {} into shape {}", a.size(), shape_text(shape)));
  }
  return a.with_shape(s);
}

namespace {
// Checks a permutation against ndim and fills in the default (reversed axes).
std::vector<std::int64_t> checked_perm(const std::vector<std::int64_t>& perm_in, std::int64_t nd) {
  std::vector<std::int64_t> perm = perm_in;
  if (perm.empty()) {
    for (std::int64_t i = nd - 1; i >= 0; --i) perm.push_back(i);
  }
  if (static_cast<std::int64_t>(perm.size()) != nd) throw ValueError("axes don't match array");
  std::vector<bool> seen(static_cast<std::size_t>(nd), false);
  // Each axis is normalized before the duplicate test, so (0, -2) on a matrix is caught as naming
  // axis 0 twice. With nd entries in range and none repeated, each axis appears exactly once.
  for (auto& p : perm) {
    p = detail::normalize_axis(p, nd);
    if (seen[static_cast<std::size_t>(p)]) throw ValueError("repeated axis in transpose");
    seen[static_cast<std::size_t>(p)] = true;
  }
  return perm;
}

// Output axis i takes the extent of source axis perm[i]: (2, 3, 4) with perm (2, 0, 1) becomes (4,
// 2, 3). `perm` must already have passed checked_perm.
Shape permuted_shape(const Shape& shape, const std::vector<std::int64_t>& perm) {
  Shape out(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) out[i] = shape[static_cast<std::size_t>(perm[i])];
  return out;
}

// Writes n elements one after another, taken from the source `stride` elements apart. The constant
// W lets each memcpy become a plain load and store.
template <std::size_t W>
void copy_row(std::byte* dst, const std::byte* src, std::int64_t n, std::int64_t stride) {
  for (std::int64_t j = 0; j < n; ++j) std::memcpy(dst + j * W, src + j * stride * W, W);
}

// out[c][r] = in[r][c] for an R x C matrix, output rows c_begin to c_end (dst holds row
// c_begin), in tiles that stay in cache: a few source rows read in long contiguous runs (a
// large source is often a file mapping in small pages, so a tile touches few of them), each
// output row written a whole cache line at a time.
template <std::size_t W>
void transpose_2d(std::byte* dst, const std::byte* src, std::int64_t rows, std::int64_t cols,
                  std::int64_t c_begin, std::int64_t c_end) {
  // Source rows per tile: as many as fill 64 bytes of an output row, but at least 8. That is 64
  // rows for 1-byte elements, 16 for 4-byte ones and 8 for both 8-byte and 16-byte ones.
  constexpr std::int64_t kRowTile = std::max<std::int64_t>(8, 64 / static_cast<std::int64_t>(W));
  constexpr std::int64_t kColTile = 128;
  for (std::int64_t r0 = 0; r0 < rows; r0 += kRowTile) {
    const std::int64_t r1 = std::min(rows, r0 + kRowTile);
    for (std::int64_t c0 = c_begin; c0 < c_end; c0 += kColTile) {
      const std::int64_t c1 = std::min(c_end, c0 + kColTile);
      for (std::int64_t c = c0; c < c1; ++c) {
        // Source column c is output row c - c_begin, which is `rows` elements long; this tile
        // fills it from position r0. In the loop below `out` moves by one element while `in` moves
        // down one whole source row.
        std::byte* out = dst + ((c - c_begin) * rows + r0) * static_cast<std::int64_t>(W);
        const std::byte* in = src + (r0 * cols + c) * static_cast<std::int64_t>(W);
        for (std::int64_t r = r0; r < r1; ++r, out += W, in += cols * static_cast<std::int64_t>(W)) {
          std::memcpy(out, in, W);
        }
      }
    }
  }
}

// Merges neighbouring axes that stay neighbours in the permutation: (O,H,W,I) with
// perm (1,2,3,0) is the matrix transpose of (O, H*W*I).
void collapse_axes(const Shape& shape, const std::vector<std::int64_t>& perm, Shape& shape_out,
                   std::vector<std::int64_t>& perm_out) {
  // Input axes grouped into runs that appear in order in the permutation.
  std::vector<std::vector<std::int64_t>> runs;
  for (auto p : perm) {
    // A run grows only while the next output axis is the next source axis. With perm (1, 2, 3, 0)
    // the runs are {1, 2, 3} and {0}; an unchanged order gives a single run.
    if (!runs.empty() && runs.back().back() + 1 == p) {
      runs.back().push_back(p);
    } else {
      runs.push_back({p});
    }
  }
  // Order the runs by their first input axis to get the collapsed input shape.
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return runs[a][0] < runs[b][0]; });
  shape_out.assign(runs.size(), 1);
  perm_out.assign(runs.size(), 0);
  // k is a run's place in the source and order[k] its place in the output. For runs {1, 2, 3} and
  // {0} the order is (1, 0), so shape_out becomes (O, H*W*I) and perm_out becomes (1, 0).
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (auto axis : runs[order[k]]) shape_out[k] *= shape[static_cast<std::size_t>(axis)];
    perm_out[order[k]] = static_cast<std::int64_t>(k);
  }
}
}  // namespace

// The permutation is resolved here because the output shape needs it. transpose_into checks it
// again, which leaves an already normalized permutation unchanged.
NdArray transpose(const NdArray& a, const std::vector<std::int64_t>& perm_in) {
  const std::vector<std::int64_t> perm = checked_perm(perm_in, a.ndim());
  NdArray out = NdArray::empty(a.dtype(), permuted_shape(a.shape(), perm));
  transpose_into(a, perm, out);
  return out;
}

namespace {
// A transposition reduced to its collapsed axes and carried out by output rows (the
// innermost collapsed output axis), so that it can be laid out piece by piece.
struct TransposePlan {
  Shape in;                       // collapsed source shape
  std::vector<std::int64_t> perm;  // collapsed permutation
  Shape out;                      // collapsed output shape
  std::size_t w = 0;              // bytes per element
  std::int64_t row = 1;           // elements per output row
  std::int64_t rows = 0;          // output rows
};

// `perm` already checked against `shape`.
TransposePlan plan_transpose(const Shape& shape, std::size_t w, const std::vector<std::int64_t>& perm) {
  TransposePlan plan;
  plan.w = w;
  const std::int64_t total = checked_numel(shape, w);
  collapse_axes(shape, perm, plan.in, plan.perm);
  plan.out = permuted_shape(plan.in, plan.perm);
  // `rows` is still 0 here, so run_transpose has nothing to do, and the division by plan.row below
  // is not reached with a zero extent.
  if (total == 0) return plan;
  // A 0-d array, and a permutation that keeps the order, are a plain copy by elements.
  if (plan.in.size() < 2) {
    plan.in = plan.out = {total};
    plan.perm = {0};
    plan.rows = total;
    return plan;
  }
  plan.row = plan.out.back();
  plan.rows = total / plan.row;
  return plan;
}

// Output rows [first, end) of the plan, written at dst.
void run_transpose(const TransposePlan& plan, const std::byte* src, std::byte* dst, std::int64_t first,
                   std::int64_t end) {
  const std::size_t w = plan.w;
  const auto sw = static_cast<std::int64_t>(w);
  if (first >= end) return;
  if (plan.in.size() == 1) {
    std::memcpy(dst, src + first * sw, static_cast<std::size_t>(end - first) * w);
    return;
  }
  // Two collapsed axes can only be swapped, since in their original order they would have merged
  // into one. The plan is therefore a plain matrix transpose, and plan.perm need not be looked at.
  if (plan.in.size() == 2) {
    const std::int64_t r = plan.in[0];
    const std::int64_t c = plan.in[1];
    switch (w) {
      case 1: transpose_2d<1>(dst, src, r, c, first, end); return;
      case 2: transpose_2d<2>(dst, src, r, c, first, end); return;
      case 4: transpose_2d<4>(dst, src, r, c, first, end); return;
      case 8: transpose_2d<8>(dst, src, r, c, first, end); return;
      default: transpose_2d<16>(dst, src, r, c, first, end); return;
    }
  }
  // Walk the output rows in order, reading the source through the permuted strides.
  const std::size_t nd = plan.in.size();
  const Shape strides = detail::contiguous_strides(plan.in);
  // Strides of the source in output axis order: a step along output axis i moves pst[i] elements
  // in the source.
  std::vector<std::int64_t> pst(nd);
  for (std::size_t i = 0; i < nd; ++i) pst[i] = strides[static_cast<std::size_t>(plan.perm[i])];
  // The odometer of the outer output axes, started at row `first`.
  std::vector<std::int64_t> counter(nd, 0);
  std::int64_t off = 0;
  // Splits row number `first` into outer indices, the last outer axis turning fastest. For shape
  // (2, 3, 4) reversed, the output is (4, 3, 2) and pst is (1, 4, 12); row 5 splits into indices 1
  // and 2, so off = 1*1 + 2*4 = 9, and the row reads source elements 9 and 21.
  for (std::int64_t k = first, d = static_cast<std::int64_t>(nd) - 2; d >= 0; --d) {
    const auto du = static_cast<std::size_t>(d);
    counter[du] = k % plan.out[du];
    k /= plan.out[du];
    off += counter[du] * pst[du];
  }
  const std::int64_t inner = plan.row;
  const std::int64_t inner_stride = pst.back();
  for (std::int64_t o = first; o < end; ++o) {
    std::byte* d = dst + (o - first) * inner * sw;
    const std::byte* s = src + off * sw;
    switch (w) {
      case 1: copy_row<1>(d, s, inner, inner_stride); break;
      case 2: copy_row<2>(d, s, inner, inner_stride); break;
      case 4: copy_row<4>(d, s, inner, inner_stride); break;
      case 8: copy_row<8>(d, s, inner, inner_stride); break;
      default: copy_row<16>(d, s, inner, inner_stride); break;
    }
    // Steps to the next row. An axis that reaches its extent takes back its whole span and carries
    // outward: after row 5 in the example above, off goes 9, 13, 1 and then 2, which is where row
    // 6 starts.
    for (std::int64_t d2 = static_cast<std::int64_t>(nd) - 2; d2 >= 0; --d2) {
      const auto du = static_cast<std::size_t>(d2);
      off += pst[du];
      if (++counter[du] < plan.out[du]) break;
      off -= pst[du] * plan.out[du];
      counter[du] = 0;
    }
  }
}

void transpose_bytes(const std::byte* src, const Shape& shape, std::size_t w,
                     const std::vector<std::int64_t>& perm, std::byte* dst) {
  const TransposePlan plan = plan_transpose(shape, w, perm);
  run_transpose(plan, src, dst, 0, plan.rows);
}
}  // namespace

// Lays the transposition out in an array the caller already has, which must match in shape and
// type. `out` must not share storage with `a`: elements are written while others are still to be
// read, so an overlap would overwrite unread ones.
void transpose_into(const NdArray& a, const std::vector<std::int64_t>& perm_in, NdArray& out) {
  const std::vector<std::int64_t> perm = checked_perm(perm_in, a.ndim());
  if (out.shape() != permuted_shape(a.shape(), perm) || out.dtype() != a.dtype()) {
    throw ValueError("transpose output has the wrong shape or element type");
  }
  if (out.size() == 0) return;
  transpose_bytes(static_cast<const std::byte*>(a.raw_data()), a.shape(), a.dtype().itemsize(), perm,
                  static_cast<std::byte*>(out.raw_data()));
}

// A transposition waiting to be carried out, shared by every handle of the array: the first
// handle that needs the elements lays them out once for all.
struct NdArray::PendingTranspose {
  NdArray source;  // released once carried out
  // Already normalized and checked; it refers to the axes of `source`, whatever shape a handle has
  // since been given.
  std::vector<std::int64_t> perm;
  // Null until the elements are laid out. Handles that find it set take this buffer instead of
  // transposing again.
  std::shared_ptr<std::byte> result;
};

// Returns an array with the transposed shape whose elements are laid out only when needed. The
// permutation is checked now, so a wrong one fails at this call and not at some later read. Until
// then the pending record holds the source array, and no storage for the result is allocated.
NdArray deferred_transpose(const NdArray& a, const std::vector<std::int64_t>& perm_in) {
  const std::vector<std::int64_t> perm = checked_perm(perm_in, a.ndim());
  NdArray out;
  out.dtype_ = a.dtype();
  out.shape_ = permuted_shape(a.shape(), perm);
  out.numel_ = a.size();
  if (a.is_deferred()) {
    // The source's own transposition is carried out first; deferring twice gains nothing.
    a.storage();
  }
  out.pending_ = std::make_shared<NdArray::PendingTranspose>(NdArray::PendingTranspose{a, perm, nullptr});
  // A null data_ together with a pending record is what marks the array as deferred; is_deferred
  // relies on this pair.
  out.data_ = nullptr;
  return out;
}

// Lays the elements out on first need and keeps the buffer in the shared record, so the other
// handles of the same transposition pick it up. If the allocation or the transposition throws, the
// record is unchanged and a later call can start again.
std::byte* NdArray::carry_out_transpose() const {
  PendingTranspose& p = *pending_;
  if (!p.result) {
    // The shape is rebuilt from the source and the permutation because shape_ may have been
    // changed by with_shape; transpose_into would refuse an output of any other shape.
    NdArray laid_out = empty(dtype_, permuted_shape(p.source.shape(), p.perm));
    transpose_into(p.source, p.perm, laid_out);
    p.result = laid_out.data_;
    // Replacing the source with an empty array lets go of its storage, but only now that `result`
    // holds the elements. Done earlier, a failure in between would lose them.
    p.source = NdArray();
  }
  data_ = p.result;
  return data_.get();
}

// False as soon as some handle has laid the elements out, even where this one has not yet picked
// up the buffer. pending_ is read only when data_ is null, so an array without data must have a
// pending record.
bool NdArray::is_deferred() const { return data_ == nullptr && pending_->result == nullptr; }

// Writes all elements, nbytes() bytes, to `dst`. A deferred array is transposed straight into
// `dst` and stays deferred, so writing out a large constant does not need a second full-size
// buffer for it.
void NdArray::copy_elements_to(void* dst) const {
  if (nbytes() == 0) return;
  if (is_deferred()) {
    const PendingTranspose& p = *pending_;
    transpose_bytes(static_cast<const std::byte*>(p.source.raw_data()), p.source.shape(),
                    dtype_.itemsize(), p.perm, static_cast<std::byte*>(dst));
    return;
  }
  std::memcpy(dst, storage(), nbytes());
}

// Copies one piece starting at byte `first` and returns its length, or 0 once `first` is at the
// end. A caller starts at 0 and adds each returned length to `first`. Pieces of a deferred array
// are transposed on their own, without laying out the whole.
std::size_t NdArray::copy_elements_to(std::vector<std::byte>& piece, std::size_t first,
                                     std::size_t max_bytes) const {
  const std::size_t total = nbytes();
  if (first >= total) return 0;
  if (!is_deferred()) {
    const std::size_t n = std::min(max_bytes, total - first);
    piece.resize(n);
    std::memcpy(piece.data(), storage() + first, n);
    return n;
  }
  const PendingTranspose& p = *pending_;
  const TransposePlan plan = plan_transpose(p.source.shape(), dtype_.itemsize(), p.perm);
  const std::size_t row_bytes = static_cast<std::size_t>(plan.row) * plan.w;
  // A deferred array can be cut only between output rows. Offsets advanced by the returned lengths
  // meet this, because each piece holds whole rows.
  if (first % row_bytes != 0) throw ValueError("a piece of a deferred transposition starts mid-row");
  const auto row0 = static_cast<std::int64_t>(first / row_bytes);
  // At least one row is produced, so a piece can be longer than max_bytes. With rows of 24 bytes,
  // a maximum of 100 gives 4 rows (96 bytes) and a maximum of 10 still gives one row of 24.
  const auto count = static_cast<std::int64_t>(std::max<std::size_t>(1, max_bytes / row_bytes));
  const std::int64_t row1 = std::min(plan.rows, row0 + count);
  piece.resize(static_cast<std::size_t>(row1 - row0) * row_bytes);
  run_transpose(plan, static_cast<const std::byte*>(p.source.raw_data()), piece.data(), row0, row1);
  return piece.size();
}

bool NdArray::shares_storage_with(const NdArray& other) const {
  // Handles of one pending transposition share their elements by definition. Answering here avoids
  // laying them out, which the storage() calls below would do for a deferred array.
  if (pending_ && pending_ == other.pending_) return true;
  return storage() == other.storage();
}

// Joins arrays along one axis. Ranks and all other extents must agree, while element types may
// differ: the result takes the type reached by promoting them one after another.
NdArray concatenate(const std::vector<NdArray>& arrays, std::int64_t axis) {
  if (arrays.empty()) throw ValueError("need at least one array to concatenate");
  const std::int64_t nd = arrays[0].ndim();
  if (nd == 0) throw ValueError("zero-dimensional arrays cannot be concatenated");
  const std::int64_t ax = detail::normalize_axis(axis, nd);
  DType dtype = arrays[0].dtype();
  Shape out_shape = arrays[0].shape();
  // Starts from 0 and adds up each array's extent along the axis, the first array's included.
  out_shape[static_cast<std::size_t>(ax)] = 0;
  for (const auto& a : arrays) {
    if (a.ndim() != nd) {
      throw ValueError("all the input array dimensions except for the concatenation axis must match exactly");
    }
    for (std::int64_t d = 0; d < nd; ++d) {
      if (d != ax && a.shape()[static_cast<std::size_t>(d)] != out_shape[static_cast<std::size_t>(d)]) {
        throw ValueError("all the input array dimensions except for the concatenation axis must match exactly");
      }
    }
    out_shape[static_cast<std::size_t>(ax)] += a.shape()[static_cast<std::size_t>(ax)];
    dtype = promote_types(dtype, a.dtype());
  }
  NdArray out = NdArray::empty(dtype, out_shape);
  std::int64_t outer = 1;
  for (std::int64_t d = 0; d < ax; ++d) outer *= out_shape[static_cast<std::size_t>(d)];
  const std::size_t w = dtype.itemsize();
  std::int64_t inner_after = 1;
  for (std::int64_t d = ax + 1; d < nd; ++d) inner_after *= out_shape[static_cast<std::size_t>(d)];
  // Both arrays are seen as `outer` rows. Joining float32 arrays of shape (2, 3) and (2, 5) along
  // axis 1 gives 2 rows of 32 bytes, in which the first array fills bytes 0 to 11 of each row and
  // the second bytes 12 to 31.
  const std::size_t out_row = static_cast<std::size_t>(out_shape[static_cast<std::size_t>(ax)] * inner_after) * w;
  auto* dst = static_cast<std::byte*>(out.raw_data());
  std::size_t col = 0;
  for (const auto& a0 : arrays) {
    // Converted one array at a time, so a converted copy is released before the next is made.
    const NdArray a = astype(a0, dtype);
    const std::size_t chunk = static_cast<std::size_t>(a.shape()[static_cast<std::size_t>(ax)] * inner_after) * w;
    const auto* src = static_cast<const std::byte*>(a.raw_data());
    if (chunk) {
      for (std::int64_t o = 0; o < outer; ++o) {
        std::memcpy(dst + static_cast<std::size_t>(o) * out_row + col, src + static_cast<std::size_t>(o) * chunk, chunk);
      }
    }
    col += chunk;
  }
  return out;
}

// The axis is a position in the result, so it is checked against one more dimension than `a` has:
// for shape (2, 3), axis -1 means 2 and gives (2, 3, 1).
NdArray expand_dims(const NdArray& a, std::int64_t axis) {
  const std::int64_t ax = detail::normalize_axis(axis, a.ndim() + 1);
  Shape s = a.shape();
  s.insert(s.begin() + ax, 1);
  return a.with_shape(s);
}

// Gives each array a new axis of extent 1 and joins them along it: four arrays of shape (2, 3)
// stacked on axis 0 give (4, 2, 3). The shapes must match on every axis, which concatenate alone
// would not require.
NdArray stack(const std::vector<NdArray>& arrays, std::int64_t axis) {
  if (arrays.empty()) throw ValueError("need at least one array to stack");
  for (const auto& a : arrays) {
    if (a.shape() != arrays[0].shape()) throw ValueError("all input arrays must have the same shape");
  }
  std::vector<NdArray> expanded;
  const std::int64_t ax = detail::normalize_axis(axis, arrays[0].ndim() + 1);
  for (const auto& a : arrays) expanded.push_back(expand_dims(a, ax));
  return concatenate(expanded, ax);
}

// Without `axes`, each extent of 1 is dropped, so (1, 3, 1) becomes (3,) and (1, 1) becomes 0-d.
// With `axes`, only those named are dropped, and naming one whose extent is not 1 is an error.
NdArray squeeze(const NdArray& a, const std::optional<std::vector<std::int64_t>>& axes) {
  Shape s;
  if (!axes) {
    for (auto d : a.shape()) {
      if (d != 1) s.push_back(d);
    }
    return a.with_shape(s);
  }
  // Axes are marked first and dropped afterwards, so all of them refer to the numbering of `a`;
  // removing them one by one would shift the later ones. Naming an axis twice has the same effect
  // as naming it once.
  std::vector<bool> drop(static_cast<std::size_t>(a.ndim()), false);
  for (auto ax : *axes) {
    const auto n = static_cast<std::size_t>(detail::normalize_axis(ax, a.ndim()));
    if (a.shape()[n] != 1) {
      throw ValueError("cannot select an axis to squeeze out which has size not equal to one");
    }
    drop[n] = true;
  }
  for (std::size_t d = 0; d < a.shape().size(); ++d) {
    if (!drop[d]) s.push_back(a.shape()[d]);
  }
  return a.with_shape(s);
}

// Picks positions along one axis and keeps the others whole. The result's extent on that axis is
// the number of indices, which may repeat and come in any order; with an extent of 5, index -1
// means 4.
NdArray take(const NdArray& a, const std::vector<std::int64_t>& indices, std::int64_t axis) {
  const std::int64_t ax = detail::normalize_axis(axis, a.ndim());
  std::vector<std::vector<std::int64_t>> idx;
  for (std::int64_t d = 0; d < a.ndim(); ++d) {
    const std::int64_t n = a.shape()[static_cast<std::size_t>(d)];
    std::vector<std::int64_t> v;
    if (d == ax) {
      for (auto i : indices) {
        if (i < -n || i >= n) {
          throw IndexError(fmt::format("index {} is out of bounds for axis {} with size {}", i, d, n));
        }
        v.push_back(i < 0 ? i + n : i);
      }
    } else {
      v.resize(static_cast<std::size_t>(n));
      std::iota(v.begin(), v.end(), 0);
    }
    idx.push_back(std::move(v));
  }
  return detail::gather(a, idx);
}

// Reverses the named axes by gathering over descending index lists. An axis is flagged, not
// toggled, so naming it twice still reverses it once.
NdArray flip(const NdArray& a, const std::vector<std::int64_t>& axes) {
  std::vector<bool> rev(static_cast<std::size_t>(a.ndim()), false);
  for (auto ax : axes) rev[static_cast<std::size_t>(detail::normalize_axis(ax, a.ndim()))] = true;
  std::vector<std::vector<std::int64_t>> idx;
  for (std::int64_t d = 0; d < a.ndim(); ++d) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(a.shape()[static_cast<std::size_t>(d)]));
    std::iota(v.begin(), v.end(), 0);
    if (rev[static_cast<std::size_t>(d)]) std::reverse(v.begin(), v.end());
    idx.push_back(std::move(v));
  }
  return detail::gather(a, idx);
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Shapes are aligned at their last axes and the shorter one counts as 1 in front: (3, 1) and
    // (2, 1, 4) combine to (2, 3, 4).
    const std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) {
      throw ValueError(fmt::format("operands could not be broadcast together with shapes {} {}",
                                   shape_text(a), shape_text(b)));
    }
    // Taking the other extent when one is 1, rather than the larger of the two, lets 1 against 0
    // give 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

NdArray broadcast_to(const NdArray& a, const Shape& shape) {
  // Only `a` may be stretched. Shape (3,) combined with a target of (1,) gives (3,), which differs
  // from the target, so the request is refused even though the two shapes are compatible.
  if (shape.size() < a.shape().size() || broadcast_shapes(a.shape(), shape) != shape) {
    throw ValueError(fmt::format("cannot broadcast an array of shape {} to shape {}",
                                 shape_text(a.shape()), shape_text(shape)));
  }
  const std::size_t off = shape.size() - a.shape().size();
  std::vector<std::vector<std::int64_t>> idx;
  // Gather over the padded source: broadcast axes repeat index 0.
  Shape padded(off, 1);
  padded.insert(padded.end(), a.shape().begin(), a.shape().end());
  for (std::size_t d = 0; d < shape.size(); ++d) {
    std::vector<std::int64_t> v(static_cast<std::size_t>(shape[d]), 0);
    if (padded[d] != 1) std::iota(v.begin(), v.end(), 0);
    idx.push_back(std::move(v));
  }
  return detail::gather(a.with_shape(padded), idx);
}

// Python-style slicing with one spec per leading axis; axes without a spec are taken whole. Bounds
// out of range are clamped, not refused, and a start at or past the stop in the step's direction
// gives an empty axis.
NdArray slice(const NdArray& a, const std::vector<SliceSpec>& specs) {
  if (static_cast<std::int64_t>(specs.size()) > a.ndim()) throw IndexError("too many indices for array");
  std::vector<std::vector<std::int64_t>> idx;
  for (std::int64_t d = 0; d < a.ndim(); ++d) {
    const std::int64_t n = a.shape()[static_cast<std::size_t>(d)];
    SliceSpec sp = d < static_cast<std::int64_t>(specs.size()) ? specs[static_cast<std::size_t>(d)] : SliceSpec{};
    if (sp.step == 0) throw ValueError("slice step cannot be zero");
    std::int64_t start, stop;
    if (sp.step > 0) {
      // For a forward step both bounds end up in 0 to n. With n = 5, a start of -3 and no stop
      // give indices 2, 3 and 4.
      start = sp.start ? *sp.start : 0;
      stop = sp.stop ? *sp.stop : n;
      if (start < 0) start = std::max<std::int64_t>(start + n, 0);
      if (stop < 0) stop = std::max<std::int64_t>(stop + n, 0);
      start = std::min(start, n);
      stop = std::min(stop, n);
    } else {
      start = sp.start ? *sp.start : n - 1;
      // For a backward step, -1 after adjustment means "before index 0", so that index 0 can be
      // included. The default -n - 1 becomes -1 through the lines below, whereas a stop of -1
      // given by the caller becomes n - 1. With n = 5, step -2 and no bounds, the indices are 4, 2
      // and 0.
      stop = sp.stop ? *sp.stop : -n - 1;
      if (start < 0) start = std::max<std::int64_t>(start + n, -1);
      if (stop < 0) stop = std::max<std::int64_t>(stop + n, -1);
      start = std::min(start, n - 1);
      stop = std::min(stop, n - 1);
    }
    std::vector<std::int64_t> v;
    if (sp.step > 0) {
      for (std::int64_t i = start; i < stop; i += sp.step) v.push_back(i);
    } else {
      for (std::int64_t i = start; i > stop; i += sp.step) v.push_back(i);
    }
    idx.push_back(std::move(v));
  }
  return detail::gather(a, idx);
}

}  // namespace kestrova_qnf
