/*
 * Works out the hidden size that a blob length implies, and cuts a blob of that size into the
 * arrays of a "cudnn_gru" node. Both jobs rest on gru_blob_length: the size search uses it as the
 * exact test of a floating-point guess, and the converter uses it to prove the blob's length
 * before it computes offsets into the data. The split itself is a set of transposing copies done
 * in float64.
 */
#include "kestrova_qnf/conversion_rules/gru_weights.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/errors.hpp"

namespace kestrova_qnf {

// Signs are not checked here, so callers test them first. For in = 3 and u = 4, `inner` goes 9,
// 15, 27 and the length is 4 · 27 = 108.
std::optional<std::int64_t> gru_blob_length(std::int64_t in, std::int64_t u, GruInput input) {
  if (input == GruInput::skip) {
    if (in != u) return std::nullopt;
    in = 0;  // no input weight matrices
  }
  std::int64_t length = 0;
  std::int64_t inner = 0;
  // u · (3·in + 3·u + 6)
  if (__builtin_mul_overflow(in, 3, &inner) || __builtin_add_overflow(inner, 6, &inner)) return std::nullopt;
  std::int64_t three_u = 0;
  if (__builtin_mul_overflow(u, 3, &three_u) || __builtin_add_overflow(inner, three_u, &inner)) return std::nullopt;
  if (__builtin_mul_overflow(u, inner, &length)) return std::nullopt;
  return length;
}

// Skip input needs no search, since u can only be in_units; linear input solves the length formula
// for u.
std::int64_t gru_num_units(std::int64_t in_units, std::int64_t blob_length, GruInput input) {
  if (in_units < 0) throw ValueError(fmt::format("A GRU input of {} features is not valid", in_units));
  if (input == GruInput::skip) {
    // An empty optional compares unequal to every length, so a size whose length overflows falls
    // through to the error, which then says "more" instead of a number.
    if (in_units >= 1 && gru_blob_length(in_units, in_units, input) == blob_length) return in_units;
    const std::optional<std::int64_t> needed = gru_blob_length(in_units, in_units, input);
    throw ValueError(fmt::format("A GRU parameter blob of {} values does not fit a GRU that takes its {} input "
                                 "features as they are (as many units as input features: 3·u² + 6·u = {} values "
                                 "are needed)",
                                 blob_length, in_units, needed ? fmt::format("{}", *needed) : std::string("more")));
  }
  // The positive root of 3u² + (3·in + 6)·u = L, then the exact test of its neighbours
  // (the square root in double precision can be one off for very long blobs).
  const double in = static_cast<double>(in_units);
  // For in = 3 and a length of 108 the square root is 39, so the root is -1.5 - 1 + 6.5 = 4.
  const double root = -0.5 * in - 1 + std::sqrt(9 * in * in + 36 * in + 36 + 12 * static_cast<double>(blob_length)) / 6;
  // A negative length can put a negative number under the square root, and the NaN is dropped
  // here. The upper bound keeps the cast to 64 bits defined and leaves room for guess + 1.
  if (std::isfinite(root) && root >= 0 && root < 9.0e18) {
    const auto guess = static_cast<std::int64_t>(root);
    // The length grows with u, so at most one candidate matches; u >= 1 shuts out the 0 and -1
    // that a small guess brings in.
    for (const std::int64_t u : {guess, guess + 1, guess - 1}) {
      if (u >= 1 && gru_blob_length(in_units, u) == blob_length) return u;
    }
  }
  throw ValueError(fmt::format("A GRU parameter blob of {} values fits no hidden size for {} input features "
                               "(3·u·in + 3·u² + 6·u values are needed)",
                               blob_length, in_units));
}

// The sizes are stored unchecked; the conversion tests them against its arguments and the blob.
GRUWeightsConverter::GRUWeightsConverter(std::int64_t in_units, std::int64_t num_units, GruInput input)
    : in_units_(in_units), num_units_(num_units), input_(input) {}

// The sizes come here as units, then inputs, the reverse of the constructor's order; the first
// test catches a swap unless the two are equal.
std::vector<std::pair<std::string, NdArray>> GRUWeightsConverter::convert_cudnn_memblob_to_tf(
    const NdArray& blob, std::int64_t num_units, std::int64_t in_units) const {
  if (num_units != num_units_ || in_units != in_units_) {
    throw ValueError(fmt::format("The GRU weight converter was made for {} units and {} inputs, not {} and {}",
                                 num_units_, in_units_, num_units, in_units));
  }
  const std::int64_t u = num_units;
  const std::int64_t in = in_units;
  // The sign tests come before gru_blob_length, which does not make them. Once the length matches,
  // the offsets below stay inside the blob.
  const std::optional<std::int64_t> length = u >= 1 && in >= 0 ? gru_blob_length(in, u, input_) : std::nullopt;
  if (!length || blob.size() != *length) {
    throw ValueError(fmt::format("A GRU parameter blob of {} values does not fit {} units and {} inputs",
                                 blob.size(), u, in));
  }
  if (!blob.dtype().is_float()) {
    throw ValueError("A GRU parameter blob holds " + blob.dtype().name() + " values, not floating-point ones");
  }
  // Arrays of the converter's own (charged to the conversion's budget), in float64 while
  // the values are moved, then in the blob's type.
  const NdArray values = astype(blob, dtypes::float64);
  const double* p = values.data<double>();
  // Where the input weight matrices end: a skip-input blob holds none.
  const std::int64_t inputs_end = input_ == GruInput::skip ? 0 : 3 * u * in;
  // W_g [u, in] of a linear-input blob; the identity of a skip-input one (in = u).
  auto W = [&](std::int64_t g, std::int64_t j, std::int64_t i) {
    if (input_ == GruInput::skip) return i == j ? 1.0 : 0.0;
    return p[g * u * in + j * in + i];
  };
  // With u = 2 and in = 1 the input weights end at 6, so R_n starts at 6 + 2 · 4 = 14, the biases
  // at 18 and bR_n (k = 5) at 28.
  auto w_rec = [&](std::int64_t g) { return inputs_end + g * u * u; };             // R_g [u, u]
  auto bias = [&](std::int64_t k) { return inputs_end + 3 * u * u + k * u; };  // bW_g: k = g; bR_g: 3 + g
  auto make = [](Shape shape) { return NdArray::empty(dtypes::float64, shape); };

  // The loops below must fill every entry of these six arrays. With in = 0, w_h has no rows and
  // w_ir holds just the recurrent ones.
  NdArray w_ir = make({in + u, 2 * u});
  NdArray b_ir = make({2 * u});
  NdArray w_h = make({in, u});
  NdArray b_wh = make({u});
  NdArray r_h = make({u, u});
  NdArray b_rh = make({u});
  double* wir = w_ir.data<double>();
  // The blob has a row per unit j, the result a row per input i, so each copy transposes. With u =
  // 2 and in = 1, the recurrent entry g = 1, j = 0, i = 1 goes from p[11] to wir[10].
  for (std::int64_t g = 0; g < 2; ++g) {
    for (std::int64_t j = 0; j < u; ++j) {
      for (std::int64_t i = 0; i < in; ++i) wir[i * 2 * u + g * u + j] = W(g, j, i);
      for (std::int64_t i = 0; i < u; ++i) wir[(in + i) * 2 * u + g * u + j] = p[w_rec(g) + j * u + i];
      // These two gates take one bias each, so the pair is added: with u = 2 and in = 1 the first
      // entry is p[18] + p[24].
      b_ir.data<double>()[g * u + j] = p[bias(g) + j] + p[bias(3 + g) + j];
    }
  }
  for (std::int64_t j = 0; j < u; ++j) {
    for (std::int64_t i = 0; i < in; ++i) w_h.data<double>()[i * u + j] = W(2, j, i);
    for (std::int64_t i = 0; i < u; ++i) r_h.data<double>()[i * u + j] = p[w_rec(2) + j * u + i];
    b_wh.data<double>()[j] = p[bias(2) + j];
    b_rh.data<double>()[j] = p[bias(5) + j];
  }
  const DType type = blob.dtype();
  return {{"w_ir", astype(w_ir, type)}, {"b_ir", astype(b_ir, type)}, {"w_h", astype(w_h, type)},
          {"b_wh", astype(b_wh, type)}, {"r_h", astype(r_h, type)},   {"b_rh", astype(b_rh, type)}};
}

}  // namespace kestrova_qnf
