#pragma once
// The parameter blob of a cuDNN GRU layer (one layer, one direction), split into the six
// arrays that a "cudnn_gru" node takes as operands.
//
// Blob layout (cuDNN's canonical order), u hidden units, `in` input features, row-major:
//   W_r, W_z, W_n   three input weight matrices [u, in]   (reset, update, new gate)
//   R_r, R_z, R_n   three recurrent weight matrices [u, u]
//   bW_r, bW_z, bW_n, bR_r, bR_z, bR_n   six bias vectors [u]
// so the blob holds L = 3·u·in + 3·u² + 6·u values.
//
// A GRU whose input goes to the gates as it is (cuDNN's skip-input mode) has as many input
// features as units and no input weight matrices: its blob holds the rest, 3·u² + 6·u
// values, and each W_g is the identity, written as such below (x·I adds x to the gate
// exactly).
//
// The six arrays, in this order, in the blob's element type:
//   "w_ir" [in + u, 2u]  reset and update gates: rows 0..in-1 the input weights, rows
//                        in..in+u-1 the recurrent ones; columns 0..u-1 the reset gate,
//                        u..2u-1 the update gate (w_ir[i][g·u + j] = W_g[j][i], then R_g)
//   "b_ir" [2u]          bW_g + bR_g of the reset, then the update gate
//   "w_h"  [in, u]       W_n transposed
//   "b_wh" [u]           bW_n
//   "r_h"  [u, u]        R_n transposed
//   "b_rh" [u]           bR_n (kept apart: the new gate applies the reset to R_n·h + bR_n)

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf {

// How the input reaches the gates: through the input weight matrices, or as it is.
enum class GruInput { linear, skip };

// The blob length of a GRU of `num_units` units and `in_units` input features: L above
// (3·u² + 6·u for a skip-input one, whose input features are its units); nullopt when it
// leaves 64 bits or the sizes fit no such GRU (a skip-input one of in != u).
std::optional<std::int64_t> gru_blob_length(std::int64_t in_units, std::int64_t num_units,
                                            GruInput input = GruInput::linear);

// The hidden size u of a GRU whose blob holds `blob_length` values for `in_units` input
// features: the u >= 1 with 3·u·in + 3·u² + 6·u = blob_length exactly (skip input: u = in and
// 3·u² + 6·u = blob_length). A negative input size, or a length that no u fits, is a
// ValueError.
std::int64_t gru_num_units(std::int64_t in_units, std::int64_t blob_length, GruInput input = GruInput::linear);

class GRUWeightsConverter {
 public:
  GRUWeightsConverter(std::int64_t in_units, std::int64_t num_units, GruInput input = GruInput::linear);
  // The six arrays of the layout above, as (key, array) pairs in that order. A blob that is
  // not floating point or does not hold exactly L values is a ValueError; so are sizes that
  // differ from the converter's own.
  std::vector<std::pair<std::string, NdArray>> convert_cudnn_memblob_to_tf(
      const NdArray& blob, std::int64_t num_units, std::int64_t in_units) const;

 private:
  std::int64_t in_units_;
  std::int64_t num_units_;
  GruInput input_;
};

}  // namespace kestrova_qnf
