#pragma once
// What a pass-pipeline graph computes, for the pass tests that compare the values before and
// after a rewrite: testsupport's GraphValues over the driver's graph, with every constant
// taken from tensor_dict (a quantised constant by its real values, scale · (q − zero), per
// tensor or along `quant_axis`) and the model inputs fed by name. Only tests include it.

#include <map>
#include <string>

#include "kestrova_qnf/core/ndarray.hpp"
#include "kestrova_qnf/passes/graph_passes.hpp"
#include "kestrova_qnf/passes/pass_helpers.hpp"
#include "testsupport/graph_values.hpp"

namespace kestrova_qnf::pass_values {

// The real values of a constant as the graph holds it.
// A filter laid out in panels of p output channels (`panel`) is read back in its plain order.
inline NdArray real_constant(const Record& rec, const NdArray& stored) {
  NdArray v = astype(stored, dtypes::float64);
  if (const Value* panel = rec.get("panel"); panel && panel->is_number() && v.ndim() == 4) {
    const Shape s = v.shape();
    const std::int64_t p = panel->to_int();
    v = reshape(transpose(reshape(v, {s[3] / p, s[0] * s[1] * s[2], p}), {1, 0, 2}), s);
  }
  const Value* scale = rec.get("quant_scale");
  const Value* zero = rec.get("zero_point");
  if (!scale || !zero || scale->is_none() || zero->is_none() || !stored.dtype().is_integer()) return v;
  NdArray s = reshape(quant_param_array(*scale, dtypes::float64), {-1});
  NdArray z = reshape(quant_param_array(*zero, dtypes::float64), {-1});
  if (s.size() > 1 || z.size() > 1) {
    // One entry per index of the quantisation axis: shaped to broadcast along it.
    const std::int64_t rank = v.ndim();
    std::int64_t axis = rec.get_or("quant_axis", std::int64_t{0}).to_int();
    if (axis < 0) axis += rank;
    Shape along(static_cast<std::size_t>(rank), 1);
    along[static_cast<std::size_t>(axis)] = -1;
    s = reshape(s, along);
    z = reshape(z, along);
  }
  return multiply(subtract(v, z), s);
}

// Every node's value, the inputs given by name.
inline std::map<std::string, NdArray> evaluate(const GraphPasses& d,
                                               const std::map<std::string, NdArray>& inputs,
                                               const std::vector<std::string>& wanted) {
  testsupport::GraphValues values(d.kx_nx_graph);
  for (const auto& [name, array] : inputs) values.feed(name, astype(array, dtypes::float64));
  for (const auto& name : d.kx_nx_graph.nodes()) {
    const Record& rec = d.kx_nx_graph.node(name);
    if (op_is(rec, "constant") && d.tensor_dict.contains(name)) {
      values.feed(name, real_constant(rec, d.tensor_dict.at(name)));
    }
  }
  values.run();
  std::map<std::string, NdArray> out;
  for (const auto& w : wanted) out[w] = values.at(w);
  return out;
}

}  // namespace kestrova_qnf::pass_values
