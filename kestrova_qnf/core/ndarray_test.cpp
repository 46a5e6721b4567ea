/*
 * Exercises the array type, its shape operations, arithmetic, reductions and random numbers
 * against small results worked out by hand. Most checks flatten an array with to_ints or
 * to_doubles and compare it with a literal list, next to separate checks of shape and dtype, since
 * the flattened list shows neither. Conversions between half and float run over every bit pattern,
 * and transposition is compared with an index formula computed independently in the test. Deferred
 * transpositions are checked against the eager ones, so an error in transpose can surface in both
 * tests.
 */
#include "kestrova_qnf/core/ndarray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/core/float16.hpp"

namespace kestrova_qnf {
namespace {

// The dtype follows from the vector's element type, and the number of values must match the shape
// or from_vector throws.
NdArray f32(std::vector<float> v, Shape s) { return NdArray::from_vector(v, s); }
NdArray i32(std::vector<std::int32_t> v, Shape s) { return NdArray::from_vector(v, s); }

TEST(NdArray, ConstructionAndAccess) {
  const NdArray z = NdArray::zeros(dtypes::int16, {2, 3});
  EXPECT_EQ(z.size(), 6);
  // Six int16 elements of two bytes each.
  EXPECT_EQ(z.nbytes(), 12u);
  EXPECT_EQ(z.to_ints(), std::vector<std::int64_t>(6, 0));
  EXPECT_EQ(NdArray::full(dtypes::uint8, {3}, 7).to_ints(), (std::vector<std::int64_t>{7, 7, 7}));
  EXPECT_EQ(NdArray::ones(dtypes::float16, {2}).to_doubles(), (std::vector<double>{1, 1}));
  const NdArray s = NdArray::scalar(dtypes::float32, 2.5);
  EXPECT_EQ(s.ndim(), 0);
  EXPECT_DOUBLE_EQ(s.item(), 2.5);
  EXPECT_THROW(NdArray::from_vector(std::vector<float>{1, 2, 3}, Shape{2, 2}), ValueError);
  EXPECT_THROW(NdArray::zeros(dtypes::float32, {-1, 2}), ValueError);
  // 2 to the 30 squared is 2 to the 60 elements. That count still fits in 64 bits, yet the array
  // must be refused.
  EXPECT_THROW(NdArray::zeros(dtypes::float32, {1 << 30, 1 << 30}), ValueError);
  // The first three dimensions multiply to 2 to the 93, past 64 bits, but the zero at the end
  // makes the true count 0. The overflow check must therefore take account of a zero in any
  // position.
  EXPECT_EQ(checked_numel({std::int64_t{1} << 31, std::int64_t{1} << 31, std::int64_t{1} << 31, 0}), 0);
  // Six elements have indices 0 to 5, so 6 is the first invalid one.
  EXPECT_THROW(z.get_double(6), IndexError);
  // Typed access must match the dtype; int16 storage cannot be read as float.
  EXPECT_THROW(z.data<float>(), TypeError);
}

TEST(NdArray, CopiesShareStorageAndCopyIsDeep) {
  NdArray a = f32({1, 2, 3}, {3});
  NdArray shared = a;
  NdArray deep = a.copy();
  // Written after both copies were made, so the two reads below tell a shared handle from a deep
  // copy.
  a.data<float>()[0] = 9;
  EXPECT_EQ(shared.get_double(0), 9);
  EXPECT_EQ(deep.get_double(0), 1);
  EXPECT_TRUE(reshape(a, {3, 1}).shares_storage_with(a));
}

TEST(NdArray, FromBytesChecksLength) {
  // Two int32 values with the low byte first, so the expected 1 and 2 assume a little-endian
  // machine.
  const std::uint8_t raw[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(NdArray::from_bytes(dtypes::int32, {2}, raw, 8).to_ints(),
            (std::vector<std::int64_t>{1, 2}));
  // Three int32 values need 12 bytes and only 8 are given.
  EXPECT_THROW(NdArray::from_bytes(dtypes::int32, {3}, raw, 8), ValueError);
}

TEST(NdArray, ViewKeepsBufferAliveAndCopiesWhenMisaligned) {
  // Declared outside the block so that both arrays outlive the test's own handle to the buffer.
  NdArray aligned, misaligned;
  {
    // Seventeen bytes leave room for a four-byte value at offset 9, which ends at byte 13.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(17, 0);
    (*buffer)[0] = 5;  // int32 5 at offset 0
    (*buffer)[9] = 6;  // int32 at offset 9 (misaligned)
    aligned = NdArray::view(buffer, buffer->data(), 4, dtypes::int32, {1});
    misaligned = NdArray::view(buffer, buffer->data() + 9, 4, dtypes::int32, {1});
    // An aligned view must point straight into the buffer, while the misaligned one below must
    // have its own storage.
    EXPECT_EQ(aligned.raw_data(), buffer->data());
    EXPECT_NE(misaligned.raw_data(), buffer->data() + 9);
  }  // the last outside handle to the buffer is gone; the views keep it alive
  EXPECT_EQ(aligned.get_int(0), 5);
  EXPECT_EQ(misaligned.get_int(0), 6);
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(4, 0);
  // The view is given 4 bytes, but two int32 elements need 8.
  EXPECT_THROW(NdArray::view(buffer, buffer->data(), 4, dtypes::int32, {2}), ValueError);
}

TEST(NdArray, AstypeSaturatesFloatToIntAndWrapsIntToInt) {
  // Covers a value above the int8 range, one below it, NaN, a number beyond int64 and a negative
  // fraction.
  const NdArray f = NdArray::from_vector(std::vector<double>{300.7, -300.2, std::nan(""), 1e30, -1.9},
                                         Shape{5});
  // Out-of-range values stop at the limits, NaN becomes 0, and -1.9 is cut toward zero to -1. In
  // uint8 the same -1.9 becomes 0.
  EXPECT_EQ(astype(f, dtypes::int8).to_ints(), (std::vector<std::int64_t>{127, -128, 0, 127, -1}));
  EXPECT_EQ(astype(f, dtypes::uint8).to_ints(), (std::vector<std::int64_t>{255, 0, 0, 255, 0}));
  EXPECT_EQ(astype(f, dtypes::int64).get_int(3), std::numeric_limits<std::int64_t>::max());
  const NdArray i = i32({300, -1, 128}, {3});
  // Integer sources keep their low bits instead: 300 - 256 = 44, and 128 read as int8 is -128.
  EXPECT_EQ(astype(i, dtypes::int8).to_ints(), (std::vector<std::int64_t>{44, -1, -128}));
  EXPECT_EQ(astype(i, dtypes::uint8).to_ints(), (std::vector<std::int64_t>{44, 255, 128}));
  // Conversion to bool asks whether the value is nonzero; it does not keep low bits.
  EXPECT_EQ(astype(i, dtypes::bool_).to_ints(), (std::vector<std::int64_t>{1, 1, 1}));
}

TEST(Float16, RoundTripAndRounding) {
  // Every half value survives half -> float -> half.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const float f = half_to_float(static_cast<std::uint16_t>(h));
    // NaN patterns are left out, so the test makes no demand on which NaN bits come back.
    if (std::isnan(f)) continue;
    ASSERT_EQ(float_to_half(f), h) << h;
  }
  EXPECT_EQ(half_to_float(0x3c00), 1.0f);
  // The lowest bit pattern above zero is the smallest subnormal half.
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  // 65504 is the largest finite half, and 65520 on the next line lies midway between it and 65536.
  EXPECT_EQ(float_to_half(65504.0f), 0x7bff);
  EXPECT_EQ(float_to_half(65520.0f), 0x7c00);                   // rounds up to infinity
  // Halves near 1 are 2 to the -10 apart, so adding 2 to the -11 lands exactly between 0x3c00 and
  // 0x3c01, and the even pattern wins. Three times that amount lies between 0x3c01 and 0x3c02,
  // where the even one is above.
  EXPECT_EQ(float_to_half(1.0f + std::ldexp(1.0f, -11)), 0x3c00);  // tie to even (down)
  EXPECT_EQ(float_to_half(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3c02);  // tie to even (up)
  const NdArray h = astype(f32({0.1f, -2.0f}, {2}), dtypes::float16);
  // Elements of a float16 array are read as their 16-bit patterns.
  EXPECT_EQ(h.data<std::uint16_t>()[0], 0x2e66);
  EXPECT_EQ(h.get_double(1), -2.0);
}

TEST(NdArray, ShapeOperations) {
  const NdArray a = i32({0, 1, 2, 3, 4, 5}, {2, 3});
  // The -1 is worked out from the rest: 6 elements / 3 = 2. It fails below when 6 does not divide
  // by 4, or when two dimensions are left open.
  EXPECT_EQ(reshape(a, {3, -1}).shape(), (Shape{3, 2}));
  EXPECT_THROW(reshape(a, {4, -1}), ValueError);
  EXPECT_THROW(reshape(a, {-1, -1}), ValueError);

  const NdArray t = transpose(a, {1, 0});
  EXPECT_EQ(t.shape(), (Shape{3, 2}));
  EXPECT_EQ(t.to_ints(), (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5}));
  const NdArray b = NdArray::from_ints(dtypes::int32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, Shape{2, 3, 4});
  const NdArray bt = transpose(b, {2, 0, 1});
  // Entry d of the permutation names the source axis that becomes output axis d, so (2,3,4) under
  // {2,0,1} turns into (4,2,3).
  EXPECT_EQ(bt.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(bt.get_int(1), 4);   // [0,0,1] <- b[0,1,0]
  EXPECT_EQ(bt.get_int(3), 12);  // [0,1,0] <- b[1,0,0]
  EXPECT_EQ(bt.get_int(23), 23);
  EXPECT_THROW(transpose(a, {0, 0}), ValueError);

  const NdArray c = concatenate({a, i32({6, 7, 8}, {1, 3})}, 0);
  EXPECT_EQ(c.shape(), (Shape{3, 3}));
  EXPECT_EQ(c.get_int(8), 8);
  // Axis -1 is the last one, so each row of the first array is followed by its own 9.
  const NdArray c1 = concatenate({a, i32({9, 9}, {2, 1})}, -1);
  EXPECT_EQ(c1.to_ints(), (std::vector<std::int64_t>{0, 1, 2, 9, 3, 4, 5, 9}));
  // int32 and float32 promote to float64, as in the arithmetic tests.
  EXPECT_EQ(concatenate({a, f32({1, 1, 1}, {1, 3})}, 0).dtype(), dtypes::float64);
  // Dimensions other than the joined one must match; here they are 3 and 2.
  EXPECT_THROW(concatenate({a, i32({1, 2}, {1, 2})}, 0), ValueError);

  // The new axis goes in at position 1, which pairs up elements from the two inputs.
  const NdArray s = stack({i32({1, 2}, {2}), i32({3, 4}, {2})}, 1);
  EXPECT_EQ(s.shape(), (Shape{2, 2}));
  EXPECT_EQ(s.to_ints(), (std::vector<std::int64_t>{1, 3, 2, 4}));

  const NdArray q = NdArray::zeros(dtypes::float32, {1, 3, 1, 2});
  EXPECT_EQ(squeeze(q).shape(), (Shape{3, 2}));
  // Only the named axis goes: -2 is axis 2 of four, so the unit axis at the front stays. Naming an
  // axis of length 3 is an error.
  EXPECT_EQ(squeeze(q, std::vector<std::int64_t>{-2}).shape(), (Shape{1, 3, 2}));
  EXPECT_THROW(squeeze(q, std::vector<std::int64_t>{1}), ValueError);
  EXPECT_EQ(expand_dims(a, -1).shape(), (Shape{2, 3, 1}));

  // Negative indices count from the end, so -3 on an axis of length 3 is column 0.
  EXPECT_EQ(take(a, {2, -3}, 1).to_ints(), (std::vector<std::int64_t>{2, 0, 5, 3}));
  EXPECT_THROW(take(a, {3}, 1), IndexError);
  // Reversing both axes of a matrix reverses its flat order.
  EXPECT_EQ(flip(a, {0, 1}).to_ints(), (std::vector<std::int64_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(broadcast_to(i32({1, 2, 3}, {3}), {2, 3}).to_ints(),
            (std::vector<std::int64_t>{1, 2, 3, 1, 2, 3}));
}

TEST(NdArray, TransposeMatchesElementwiseDefinitionForEveryPermutation) {
  // Shapes larger than one cache tile, every permutation of four axes, three element sizes.
  const Shape shape{3, 5, 7, 40};
  std::vector<std::int64_t> perm{0, 1, 2, 3};
  for (DType t : {dtypes::int8, dtypes::float32, dtypes::float64}) {
    const NdArray a = astype(reshape(NdArray::from_ints(dtypes::int64, [] {
                                       std::vector<std::int64_t> v(3 * 5 * 7 * 40);
                                       // Values stay between 0 and 126 so that the same data fits
                                       // int8 without wrapping.
                                       for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i % 127);
                                       return v;
                                     }()),
                                     shape),
                             t);
    // perm starts sorted and next_permutation moves through the orderings in sequence, so the loop
    // covers all 24 of them.
    do {
      const NdArray out = transpose(a, perm);
      // A deferred transposition lays out the same bytes, written out or read in place.
      const NdArray later = deferred_transpose(a, perm);
      ASSERT_EQ(later.shape(), out.shape());
      // The destination must hold the whole array, because this overload is given no size.
      std::vector<std::byte> written(later.nbytes());
      later.copy_elements_to(written.data());
      ASSERT_TRUE(std::equal(written.begin(), written.end(), out.bytes().begin())) << t.name();
      ASSERT_TRUE(array_equal(later, out)) << t.name();
      // Distances between neighbours along each input axis, counted in elements.
      const Shape in_strides{5 * 7 * 40, 7 * 40, 40, 1};
      // Advances with the innermost loop, so it follows the row-major order of the output.
      std::int64_t flat = 0;
      for (std::int64_t i = 0; i < out.shape()[0]; ++i)
        for (std::int64_t j = 0; j < out.shape()[1]; ++j)
          for (std::int64_t k = 0; k < out.shape()[2]; ++k)
            for (std::int64_t l = 0; l < out.shape()[3]; ++l, ++flat) {
              const std::int64_t idx[4] = {i, j, k, l};
              std::int64_t src = 0;
              // Output axis d moves along source axis perm[d], which is the definition of a
              // transposition, written without any tiling.
              for (int d = 0; d < 4; ++d) src += idx[d] * in_strides[static_cast<std::size_t>(perm[static_cast<std::size_t>(d)])];
              ASSERT_EQ(out.get_int(flat), a.get_int(src)) << t.name();
            }
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

TEST(NdArray, DeferredTransposeIsSharedByItsCopiesAndKeepsNumpySemantics) {
  const NdArray a = i32({0, 1, 2, 3, 4, 5}, {2, 3});
  const NdArray t = deferred_transpose(a, {1, 0});
  const NdArray copy = t;
  const NdArray flat = reshape(t, {6});
  // Checked after the reshape, so neither copying nor reshaping may lay out the elements.
  EXPECT_TRUE(t.is_deferred());
  EXPECT_TRUE(t.shares_storage_with(copy));
  // Reading one handle lays the elements out once for every handle.
  EXPECT_EQ(flat.to_ints(), (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5}));
  // Only flat was read, yet t must no longer be deferred, because the handles share one state.
  EXPECT_FALSE(t.is_deferred());
  EXPECT_EQ(copy.raw_data(), flat.raw_data());
  EXPECT_EQ(t.to_ints(), (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5}));
  // A deferred array deferred again, and the permutation checked up front.
  EXPECT_EQ(deferred_transpose(deferred_transpose(a, {1, 0}), {1, 0}).to_ints(), a.to_ints());
  // The bad permutation must fail at creation, not at the first read.
  EXPECT_THROW(deferred_transpose(a, {0, 0}), ValueError);
  // Written piece by piece (pieces smaller than a row still hold one row), the same bytes.
  for (const auto& [shape, perm] : std::vector<std::pair<Shape, std::vector<std::int64_t>>>{
           {{6, 7}, {1, 0}}, {{2, 3, 4, 5}, {2, 0, 3, 1}}, {{4, 5}, {0, 1}}, {{}, {}}}) {
    const NdArray source = reshape(NdArray::from_ints(dtypes::int16, [&] {
      std::vector<std::int64_t> v(static_cast<std::size_t>(checked_numel(shape)));
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i);
      return v;
    }()), shape);
    const NdArray whole = transpose(source, perm);
    // One byte is less than a single int16 element, so this limit forces the rule of at least one
    // row per piece.
    for (std::size_t max_bytes : {1u, 10u, 64u}) {
      const NdArray later = deferred_transpose(source, perm);
      std::vector<std::byte> all, piece;
      // The bytes collected so far serve as the offset of the next piece, and a return of 0 ends
      // the loop. Just the first n bytes of piece are taken, since n is the amount written.
      while (const std::size_t n = later.copy_elements_to(piece, all.size(), max_bytes)) {
        all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // Writing pieces out must not lay out the array as a side effect.
      EXPECT_TRUE(later.is_deferred());
      ASSERT_EQ(all.size(), whole.nbytes());
      EXPECT_TRUE(std::equal(all.begin(), all.end(), whole.bytes().begin())) << max_bytes;
    }
  }
  // An empty array writes nothing.
  const NdArray empty = deferred_transpose(NdArray::zeros(dtypes::float32, {0, 4}), {1, 0});
  EXPECT_EQ(empty.shape(), (Shape{4, 0}));
  // A null destination is acceptable here because there are no bytes to write.
  empty.copy_elements_to(nullptr);
}

TEST(NdArray, SlicingWithSteps) {
  const NdArray a = i32({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10});
  struct Case {
    SliceSpec spec;
    std::vector<std::int64_t> expected;
  };
  // Covers an ordinary step, a full reversal with open ends, a start counted from the end, a
  // backward walk that excludes its stop, and bounds beyond the array. Out-of-range bounds are
  // clamped: 20 to 30 is empty, and -20 becomes 0.
  const Case cases[] = {
      {{1, 8, 3}, {1, 4, 7}},
      {{std::nullopt, std::nullopt, -1}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {{-3, std::nullopt, 1}, {7, 8, 9}},
      {{8, 2, -2}, {8, 6, 4}},
      {{20, 30, 1}, {}},
      {{-20, 2, 1}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(slice(a, {c.spec}).to_ints(), c.expected);
  const NdArray m = i32({0, 1, 2, 3, 4, 5}, {2, 3});
  // Keeps row 1 and columns 0 and 2, which hold 3 and 5.
  EXPECT_EQ(slice(m, {{1, 2, 1}, {std::nullopt, std::nullopt, 2}}).to_ints(),
            (std::vector<std::int64_t>{3, 5}));
  // A step of 0 would never advance, so it is refused.
  EXPECT_THROW(slice(a, {{0, 1, 0}}), ValueError);
}

TEST(NdArray, ArithmeticBroadcastsAndPromotes) {
  const NdArray a = i32({1, 2, 3, 4, 5, 6}, {2, 3});
  const NdArray row = f32({10, 20, 30}, {3});
  const NdArray r = add(a, row);
  EXPECT_EQ(r.dtype(), dtypes::float64);
  EXPECT_EQ(r.to_doubles(), (std::vector<double>{11, 22, 33, 14, 25, 36}));
  // The (2,1) operand stretches across the columns: the first row is multiplied by 2 and the
  // second by 3.
  EXPECT_EQ(multiply(a, i32({2, 3}, {2, 1})).to_ints(),
            (std::vector<std::int64_t>{2, 4, 6, 12, 15, 18}));
  // Shapes align from the last axis, so 3 meets 2 and cannot be broadcast.
  EXPECT_THROW(add(a, i32({1, 2}, {2})), ValueError);

  // int8 + uint8 -> int16; int arithmetic wraps like numpy.
  const NdArray s8 = NdArray::from_vector(std::vector<std::int8_t>{100, -100}, Shape{2});
  const NdArray u8 = NdArray::from_vector(std::vector<std::uint8_t>{200, 200}, Shape{2});
  const NdArray mixed = add(s8, u8);
  EXPECT_EQ(mixed.dtype(), dtypes::int16);
  EXPECT_EQ(mixed.to_ints(), (std::vector<std::int64_t>{300, 100}));
  // 100 + 100 = 200 becomes -56 in int8, and -200 becomes 56.
  EXPECT_EQ(add(s8, s8).to_ints(), (std::vector<std::int64_t>{-56, 56}));
  const NdArray big = NdArray::from_vector(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()}, Shape{1});
  // Twice the largest int64 is 2 to the 64 minus 2, which wraps to -2.
  EXPECT_EQ(add(big, big).get_int(0), -2);

  // True division of integers gives float64; floor division and mod follow Python.
  const NdArray x = i32({7, -7, 7, -7}, {4});
  const NdArray y = i32({2, 2, -2, -2}, {4});
  EXPECT_EQ(divide(x, y).dtype(), dtypes::float64);
  EXPECT_EQ(divide(x, y).to_doubles(), (std::vector<double>{3.5, -3.5, -3.5, 3.5}));
  EXPECT_EQ(floor_divide(x, y).to_ints(), (std::vector<std::int64_t>{3, -4, -4, 3}));
  // Each remainder follows the sign of the divisor and satisfies quotient * y + remainder = x, for
  // example -4 * 2 + 1 = -7.
  EXPECT_EQ(mod(x, y).to_ints(), (std::vector<std::int64_t>{1, 1, -1, -1}));
  EXPECT_EQ(floor_divide(x, i32({0, 0, 0, 0}, {4})).to_ints(), (std::vector<std::int64_t>(4, 0)));
  EXPECT_EQ(power(i32({2, 3}, {2}), i32({10, 3}, {2})).to_ints(), (std::vector<std::int64_t>{1024, 27}));
  EXPECT_THROW(power(i32({2}, {1}), i32({-1}, {1})), ValueError);

  // float16 arithmetic stays float16.
  const NdArray h = astype(f32({1.5f, 2.0f}, {2}), dtypes::float16);
  EXPECT_EQ(multiply(h, h).dtype(), dtypes::float16);
  EXPECT_EQ(multiply(h, h).to_doubles(), (std::vector<double>{2.25, 4.0}));
  EXPECT_EQ(maximum(f32({1, std::nanf("")}, {2}), f32({2, 0}, {2})).get_double(0), 2);
  // NaN must win over the 0 it is compared with.
  EXPECT_TRUE(std::isnan(maximum(f32({1, std::nanf("")}, {2}), f32({2, 0}, {2})).get_double(1)));
  EXPECT_EQ(less(x, y).to_ints(), (std::vector<std::int64_t>{0, 1, 0, 1}));
}

// An empty array may have other dimensions whose product passes 64 bits: walking it with
// another operand's broadcast is a ValueError, not a wrapped stride.
TEST(NdArray, BroadcastStridesOfEmptyArraysAreChecked) {
  const std::int64_t big = std::int64_t{1} << 31;
  // Creation succeeds because the leading 0 makes the array empty; only the strides needed for
  // broadcasting would overflow.
  const NdArray empty = NdArray::zeros(dtypes::float32, {0, big, big, big});
  EXPECT_EQ(empty.size(), 0);
  EXPECT_THROW(add(empty, f32({1}, {1})), ValueError);
  EXPECT_THROW(where(NdArray::ones(dtypes::bool_, {1}), empty, f32({1}, {1})), ValueError);
  // Empty arrays of ordinary shapes broadcast as before.
  EXPECT_EQ(add(NdArray::zeros(dtypes::float32, {0, 3}), f32({1}, {1})).shape(), (Shape{0, 3}));
}

TEST(NdArray, MathFunctions) {
  const NdArray a = f32({-1, 4, 0}, {3});
  EXPECT_EQ(negative(a).to_doubles(), (std::vector<double>{1, -4, 0}));
  EXPECT_EQ(absolute(a).to_doubles(), (std::vector<double>{1, 4, 0}));
  EXPECT_EQ(sqrt(a).dtype(), dtypes::float32);
  EXPECT_EQ(sqrt(a).get_double(1), 2);
  // The result type depends on the integer width: int32 gives float64, while int8 on the next line
  // gives float16.
  EXPECT_EQ(exp(i32({0}, {1})).dtype(), dtypes::float64);
  EXPECT_EQ(exp(NdArray::from_vector(std::vector<std::int8_t>{0}, Shape{1})).dtype(), dtypes::float16);
  EXPECT_NEAR(log(f32({1, std::exp(1.0f)}, {2})).get_double(1), 1.0, 1e-6);
  EXPECT_NEAR(sin(f32({0}, {1})).get_double(0), 0.0, 1e-12);
  EXPECT_NEAR(cos(f32({0}, {1})).get_double(0), 1.0, 1e-12);
  EXPECT_NEAR(tanh(f32({100}, {1})).get_double(0), 1.0, 1e-12);
  const auto fin = isfinite(f32({1, INFINITY, std::nanf("")}, {3})).to_ints();
  EXPECT_EQ(fin, (std::vector<std::int64_t>{1, 0, 0}));
  // The result keeps the int32 type although the bounds are doubles.
  EXPECT_EQ(clip(i32({-5, 3, 9}, {3}), 0, 6).to_ints(), (std::vector<std::int64_t>{0, 3, 6}));
}

TEST(NdArray, RoundHalfToEven) {
  const NdArray a = NdArray::from_vector(std::vector<double>{0.5, 1.5, 2.5, -0.5, -1.5, 2.4999, -2.6}, Shape{7});
  // Ties go to the even neighbour, so 1.5 and 2.5 both give 2, while 2.4999 and -2.6 are not ties
  // and round normally. Zeros compare equal whatever their sign, so the sign of the rounded -0.5
  // is not checked.
  EXPECT_EQ(round_half_even(a).to_doubles(), (std::vector<double>{0, 2, 2, -0, -2, 2, -3}));
  EXPECT_EQ(round_half_even(i32({3}, {1})).to_ints(), (std::vector<std::int64_t>{3}));
}

TEST(NdArray, Reductions) {
  const NdArray a = i32({1, 2, 3, 4, 5, 6}, {2, 3});
  // Small integer types widen to 64 bits for sums, whereas amax below keeps int32.
  EXPECT_EQ(sum(a).dtype(), dtypes::int64);
  EXPECT_EQ(sum(a).item(), 21);
  // Reducing axis 0 adds the two rows together: 1 + 4, 2 + 5 and 3 + 6.
  EXPECT_EQ(sum(a, std::vector<std::int64_t>{0}).to_ints(), (std::vector<std::int64_t>{5, 7, 9}));
  EXPECT_EQ(sum(a, std::vector<std::int64_t>{-1}, true).shape(), (Shape{2, 1}));
  // Reducing axis 1 multiplies within each row: 1 * 2 * 3 and 4 * 5 * 6.
  EXPECT_EQ(prod(a, std::vector<std::int64_t>{1}).to_ints(), (std::vector<std::int64_t>{6, 120}));
  EXPECT_EQ(mean(a, std::vector<std::int64_t>{1}).dtype(), dtypes::float64);
  EXPECT_EQ(mean(a, std::vector<std::int64_t>{1}).to_doubles(), (std::vector<double>{2, 5}));
  EXPECT_EQ(mean(f32({1, 2}, {2})).dtype(), dtypes::float32);
  EXPECT_EQ(amin(a, std::vector<std::int64_t>{0}).to_ints(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(amax(a).item(), 6);
  EXPECT_EQ(amax(a).dtype(), dtypes::int32);
  EXPECT_EQ(sum(NdArray::from_vector(std::vector<std::uint8_t>{200, 100}, Shape{2})).dtype(), dtypes::uint64);
  // An empty maximum has no value to return.
  EXPECT_THROW(amax(NdArray::zeros(dtypes::float32, {0})), ValueError);
  // A repeated axis is a ValueError, while an axis outside the array is an IndexError.
  EXPECT_THROW(sum(a, std::vector<std::int64_t>{0, 0}), ValueError);
  EXPECT_THROW(sum(a, std::vector<std::int64_t>{2}), IndexError);
}

TEST(NdArray, Matmul) {
  const NdArray a = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  const NdArray b = f32({1, 0, 0, 1, 1, 1}, {3, 2});
  const NdArray c = matmul(a, b);
  EXPECT_EQ(c.shape(), (Shape{2, 2}));
  EXPECT_EQ(c.to_doubles(), (std::vector<double>{4, 5, 10, 11}));
  // The vector acts as a column and its added axis is dropped, leaving the two row sums.
  EXPECT_EQ(matmul(a, f32({1, 1, 1}, {3})).to_doubles(), (std::vector<double>{6, 15}));
  // The inner dimensions are 3 and 2, so the product is undefined.
  EXPECT_THROW(matmul(a, a), ValueError);
  EXPECT_EQ(matmul(i32({1, 2}, {1, 2}), i32({3, 4}, {2, 1})).to_ints(), (std::vector<std::int64_t>{11}));
}

TEST(NdArray, WhereAndNonzero) {
  const NdArray cond = NdArray::from_vector(std::vector<bool>{true, false, true}, Shape{3});
  // The single 0 is broadcast and fills the position where the condition is false.
  EXPECT_EQ(where(cond, i32({1, 2, 3}, {3}), i32({0}, {1})).to_ints(),
            (std::vector<std::int64_t>{1, 0, 3}));
  // The nonzero values sit at (0,1) and (1,0); each list below holds one coordinate of both.
  const auto nz = nonzero(i32({0, 1, 2, 0}, {2, 2}));
  EXPECT_EQ(nz[0], (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(nz[1], (std::vector<std::int64_t>{1, 0}));
}

TEST(RandomState, MatchesNumpyLegacyStream) {
  // numpy: np.random.seed(0); np.random.random_sample(3)
  RandomState rs(0);
  // These values depend on the seeding, on the two engine draws per number and on their order, so
  // a change to any of these breaks the match.
  EXPECT_DOUBLE_EQ(rs.random_sample(), 0.5488135039273248);
  EXPECT_DOUBLE_EQ(rs.random_sample(), 0.7151893663724195);
  EXPECT_DOUBLE_EQ(rs.random_sample(), 0.6027633760716439);
}

}  // namespace
}  // namespace kestrova_qnf
