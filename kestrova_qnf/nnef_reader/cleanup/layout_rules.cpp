/*
 * Works out shapes and permutations for tensors held in the model's order or in NHWC, leaving the
 * axis arithmetic to the shared AxisMap.
 */
#include "kestrova_qnf/nnef_reader/cleanup/layout_rules.hpp"

#include "kestrova_qnf/conversion_rules/nhwc_layout.hpp"

namespace kestrova_qnf::nnef_reader {

using nhwc_layout::AxisMap;

IntList stored_shape(const IntList& source, Layout layout) {
  if (layout == Layout::as_is || source.size() != 4) return source;
  return AxisMap::entries(source);
}

IntList stored_permutation(const IntList& perm, Layout in, Layout out) {
  return AxisMap::permutation(perm, in == Layout::nhwc, out == Layout::nhwc);
}

// An empty permutation counts as the identity.
bool is_identity(const IntList& perm) {
  for (std::size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

IntList with_trailing_units(const IntList& shape, std::size_t rank) {
  IntList out = shape;
  // Only ever lengthens: [1, 2] at rank 4 gives [1, 2, 1, 1].
  if (out.size() < rank) out.resize(rank, 1);
  return out;
}

}  // namespace kestrova_qnf::nnef_reader
