// BatchNormalization: one "batchnorm" node whose statistics, affine parameters and
// epsilon are constant operands.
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

// The epsilon becomes a one-value float32 constant that the node names. ONNX normalises
// along axis 1, the channels; the batch-normalisation layer along the last axis. So a 4-D
// input is "nchw" (a layout source, which the NCHW conversion lays out as NHWC), a 2-D
// [N, C] input already has its channels last, and a 3-D [N, C, L] input is read through a
// transpose that puts its channels last and one that puts them back. The statistics and
// the affine parameters are constants of one value per channel; inference form only.
void import_BatchNormalization(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const Record& x = operand(reader, node, 0);
  const IntList shape = shape_of(x);
  const Value datatype = x.at("datatype");
  if (shape.size() < 2 || shape.size() > 4) {
    throw ValueError(fmt::format(
        "{}: its input has {} dimensions ([{}]); the converter normalises tensors of 2, 3 or 4 "
        "dimensions",
        node_label(node), shape.size(), fmt::join(shape, ", ")));
  }
  if (attribute_int(node, "training_mode", 0) != 0) {
    throw ValueError(fmt::format(
        "{}: \"training_mode\" normalises with the statistics of the batch, which a layer of "
        "constants cannot compute",
        node_label(node)));
  }
  static constexpr const char* kRoles[] = {"", "scale", "offset", "mean", "variance"};
  for (int k = 1; k <= 4; ++k) {
    const Record& parameter = operand(reader, node, k);
    if (!parameter.contains("np_tensor")) {
      throw ValueError(fmt::format("{}: its {} '{}' is not a constant", node_label(node),
                                   kRoles[k], input_name(node, k)));
    }
    const std::int64_t count = parameter.at("np_tensor").as_array().size();
    if (shape[1] >= 0 && count != shape[1]) {
      throw ValueError(fmt::format(
          "{}: its {} '{}' holds {} values for {} channels; the converter takes one per channel",
          node_label(node), kRoles[k], input_name(node, k), count, shape[1]));
    }
  }
  Graph& g = reader.nxgraph;
  const bool three = shape.size() == 3;
  std::string input = input_name(node, 0);
  std::string layer = name;
  IntList layer_shape = shape;
  if (three) {
    // [N, C, L] -> [N, L, C], normalised, and back.
    layer_shape = {shape[0], shape[2], shape[1]};
    const std::string before = model_graph::unique_node_name(
        reader.nxgraph, name + "_ks_channels_last", reader.model_tensor_names());
    model_graph::add_node_with_operands(g, before,
                                        Record{{"op", "transpose"},
                                               {"input", input},
                                               {"axes", IntList{0, 2, 1}},
                                               {"datatype", datatype},
                                               {"format", "none"},
                                               {"output_shape", layer_shape}},
                                        {input});
    input = before;
    layer = model_graph::unique_node_name(reader.nxgraph, name + "_ks_batch_norm",
                                          reader.model_tensor_names());
  }

  const std::string epsilon = model_graph::unique_node_name(reader.nxgraph, name + "_bn_epsilon_ks",
                                                            reader.model_tensor_names());
  add_constant(reader, epsilon, float32_value(attribute_float(node, "epsilon", 1e-05)));
  model_graph::add_node_with_operands(g, layer,
                                      Record{{"op", "batch_normalization"},
                                             {"input", input},
                                             {"scale", input_name(node, 1)},
                                             {"offset", input_name(node, 2)},
                                             {"mean", input_name(node, 3)},
                                             {"variance", input_name(node, 4)},
                                             {"epsilon", epsilon},
                                             {"datatype", datatype},
                                             {"format", shape.size() == 4 ? "nchw" : "none"},
                                             {"output_shape", layer_shape}},
                                      {input});
  for (int k = 1; k <= 4; ++k) g.add_edge(input_name(node, k), layer);
  g.add_edge(epsilon, layer);
  if (three) {
    model_graph::add_node_with_operands(g, name,
                                        Record{{"op", "transpose"},
                                               {"input", layer},
                                               {"axes", IntList{0, 2, 1}},
                                               {"datatype", datatype},
                                               {"format", "none"},
                                               {"output_shape", shape}},
                                        {layer});
  }
}

}  // namespace kestrova_qnf::onnx_reader
