// Expand: a multiplication by ones of the target shape.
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

// The ones take the target shape; the product has the shape of the input broadcast
// against it, as ONNX's Expand does (a scalar to the empty shape keeps rank 0).
void import_Expand(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const Record& shape_input = operand(reader, node, 1);
  if (!shape_input.contains("np_tensor")) {
    throw ValueError(
        fmt::format("{}: its target shape '{}' is computed by the model, not a constant",
                    node_label(node), input_name(node, 1)));
  }
  const IntList target = shape_input.at("np_tensor").as_array().to_ints();
  for (const std::int64_t d : target) {
    if (d < 0) {
      throw ValueError(fmt::format("{}: the target shape [{}] has a negative dimension",
                                   node_label(node), fmt::join(target, ", ")));
    }
  }
  const std::string x_name = target.empty() ? operand_at_model_rank(reader, input_name(node, 0)) : input_name(node, 0);
  const Record& x = reader.nxgraph.node(x_name);
  const Value datatype = x.at("datatype");
  const Value format = x.at("format");
  IntList output_shape = broadcast_dims(node, shape_of(x), target);
  // checked_numel and the allocation budget bound what the shape may ask for.
  const NdArray ones = NdArray::ones(datatype.as_dtype(), target);

  const std::string ones_name =
      model_graph::unique_node_name(reader.nxgraph, name + "_ks_ones", reader.model_tensor_names());
  add_constant(reader, ones_name, ones, datatype.as_dtype());
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", "mul"},
                                             {"x", x_name},
                                             {"y", ones_name},
                                             {"datatype", datatype},
                                             {"format", format},
                                             {"output_shape", std::move(output_shape)}},
                                      {x_name, ones_name});
}

}  // namespace kestrova_qnf::onnx_reader
