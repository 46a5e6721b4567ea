// AveragePool, MaxPool, GlobalAveragePool and GlobalMaxPool: one "avg_pool" or "max_pool"
// node with two-entry window lists. ONNX defines them on [N, C, H, W] tensors, so the node
// is "nchw" whatever its input carries: a layout source like a convolution, from which the
// layout spreads back to its producers.

#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

void add_pool_node(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op,
                   const Window& w, IntList output_shape) {
  const std::string& name = output_name(node, 0);
  const std::string& input = input_name(node, 0);
  const Record& in = reader.nxgraph.node(input);
  model_graph::add_node_with_operands(reader.nxgraph, name,
                                      Record{{"op", op},
                                             {"input", input},
                                             {"size", w.size},
                                             {"stride", w.stride},
                                             {"head", w.head},
                                             {"tail", w.tail},
                                             {"datatype", in.at("datatype")},
                                             {"format", "nchw"},
                                             {"output_shape", std::move(output_shape)}},
                                      {input});
}

// MaxPool's second output, the indices of the maxima, has no layer: a model that reads it
// is refused by name (one that leaves it unread converts).
void refuse_indices(ONNXImporter& reader, const onnx::NodeProto& node) {
  if (node.output_size() < 2 || node.output(1).empty()) return;
  const std::string& indices = node.output(1);
  if (!reader.needed_by_outputs(indices)) return;
  throw ValueError(fmt::format(
      "{}: the model's outputs need its second output '{}' (the indices of the maxima), which "
      "no layer computes",
      node_label(node), indices));
}

}  // namespace

// The window checks (dilation, "ceil_mode", "count_include_pad", the rank) are
// pool_window's.
void import_pool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const bool average = node.op_type() == "AveragePool";
  if (!average) refuse_indices(reader, node);
  const IntList& in_shape = shape_of(operand(reader, node, 0));
  IntList out;
  const Window w = pool_window(node, in_shape, average, out);
  IntList output_shape = in_shape;
  output_shape[2] = out[0];
  output_shape[3] = out[1];
  add_pool_node(reader, node, average ? "avg_pool" : "max_pool", w, std::move(output_shape));
}

// GlobalAveragePool and GlobalMaxPool: one window over the whole height and width.
void import_global_pool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const Record& input = operand(reader, node, 0);
  const IntList& in_shape = shape_of(input);
  const IntList extents = spatial_extents(node, in_shape, "input");
  if (extents[0] < 1 || extents[1] < 1) {
    throw ValueError(fmt::format("{}: the height and width [{}] of its input must be known",
                                 node_label(node), fmt::join(extents, ", ")));
  }
  Window w;
  w.size = extents;
  IntList output_shape = in_shape;
  std::fill(output_shape.begin() + 2, output_shape.end(), 1);
  add_pool_node(reader, node, node.op_type() == "GlobalMaxPool" ? "max_pool" : "avg_pool", w,
                std::move(output_shape));
}

}  // namespace kestrova_qnf::onnx_reader
