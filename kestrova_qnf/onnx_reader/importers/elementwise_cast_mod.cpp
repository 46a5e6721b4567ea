// Cast (folded for a constant input) and Mod (folded: both operands must be constants).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "kestrova_qnf/core/checked_math.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

// A constant input is converted at once with the array facility's rules (a float becomes
// an integer by truncation toward zero, saturating at the target's range). The result has
// the operand's rank in the model (a scalar's is 0: operand_at_model_rank).
void import_Cast(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string x_name = operand_at_model_rank(reader, input_name(node, 0));
  const Record& x = reader.nxgraph.node(x_name);
  DType datatype = x.at("datatype").as_dtype();
  for (const auto& a : node.attribute()) {
    if (a.name() != "to") continue;
    const auto& types = onnx_type_map();
    const auto it = types.find(a.i());
    if (it == types.end()) {
      throw ValueError(fmt::format("{}: it casts to type {}, which the converter cannot hold",
                                   node_label(node), onnx_type_name(a.i())));
    }
    datatype = it->second;
  }
  Record keys{{"op", "cast"},
              {"x", x_name},
              {"datatype", datatype},
              {"format", "none"}};
  same_shape_as(x, keys);
  if (const Value* payload = x.get("np_tensor")) {
    keys.set("np_tensor", astype(payload->as_array(), datatype));
  }
  model_graph::add_node_with_operands(reader.nxgraph, name, keys, {x_name});
}

// Element-wise over the broadcast operands, in their promoted element type: the remainder
// takes the sign of the divisor, or with "fmod" 1 that of the dividend. A zero divisor has
// no remainder and is a ValueError.
void import_Mod(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  for (int k = 0; k < 2; ++k) {
    if (!operand(reader, node, k).contains("np_tensor")) {
      throw ValueError(fmt::format(
          "{}: its operand '{}' is computed by the model; no layer computes a remainder, so Mod "
          "converts only where both operands are constants",
          node_label(node), input_name(node, k)));
    }
  }
  // In the model's shapes: the remainder's shape is theirs broadcast.
  const NdArray a = full_payload(operand(reader, node, 0));
  const NdArray b = full_payload(operand(reader, node, 1));
  const NdArray zero = NdArray::scalar(b.dtype(), 0);
  if (any(equal(b, zero))) {
    throw ValueError(fmt::format("{}: the divisor holds 0", node_label(node)));
  }
  NdArray r = mod(a, b);  // floored: the sign of the divisor
  if (attribute_int(node, "fmod", 0) != 0) {
    // Truncated: where the signs differ, a non-zero floored remainder is off by b.
    const NdArray zero_a = NdArray::scalar(a.dtype(), 0);
    const NdArray off =
        where(not_equal(r, NdArray::scalar(r.dtype(), 0)),
              not_equal(less(a, zero_a), less(b, zero)), NdArray::scalar(dtypes::bool_, 0));
    r = where(off, subtract(r, b), r);
  }
  // Of two scalars (of rank 0 in the model, a scalar constant held as [1]) the remainder has
  // rank 0 too.
  if (model_rank(reader, input_name(node, 0)) == 0 && model_rank(reader, input_name(node, 1)) == 0) {
    r = reshape(r, {});
  }
  add_constant(reader, name, r);
}

}  // namespace kestrova_qnf::onnx_reader
