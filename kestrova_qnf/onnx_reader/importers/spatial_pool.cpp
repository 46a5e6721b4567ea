// AveragePool, MaxPool, GlobalAveragePool and GlobalMaxPool: one "avg_pool" or "max_pool"
// node with two-entry window lists. ONNX defines them on [N, C, H, W] tensors, so the node
// is "nchw" whatever its input carries: a layout source like a convolution, from which the
// layout spreads back to its producers.

#include <fmt/format.h>

#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"
#include "kestrova_qnf/onnx_reader/importers/spatial_window.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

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

Record& add_pool_node(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op,
                      const Window& w, IntList output_shape, std::string_view format) {
  const std::string& name = output_name(node, 0);
  const std::string& input = input_name(node, 0);
  const Record& in = reader.nxgraph.node(input);
  return model_graph::add_node_with_operands(reader.nxgraph, name,
                                             Record{{"op", op},
                                                    {"input", input},
                                                    {"size", w.size},
                                                    {"stride", w.stride},
                                                    {"head", w.head},
                                                    {"tail", w.tail},
                                                    {"datatype", in.at("datatype")},
                                                    {"format", format},
                                                    {"output_shape", std::move(output_shape)}},
                                             {input});
}

PooledWindow windowed_pool(const onnx::NodeProto& node, const IntList& in_shape, bool average) {
  IntList out;
  PooledWindow pooled{pool_window(node, in_shape, average, out), in_shape};
  pooled.output_shape[2] = out[0];
  pooled.output_shape[3] = out[1];
  return pooled;
}

PooledWindow global_pool(const onnx::NodeProto& node, const IntList& in_shape, std::size_t first) {
  spatial_extents(node, in_shape, "input");
  const IntList extents{in_shape[first], in_shape[first + 1]};
  if (extents[0] < 1 || extents[1] < 1) {
    throw ValueError(fmt::format("{}: the height and width [{}] of its input must be known",
                                 node_label(node), fmt::join(extents, ", ")));
  }
  PooledWindow pooled{Window{}, in_shape};
  pooled.window.size = extents;
  pooled.output_shape[first] = 1;
  pooled.output_shape[first + 1] = 1;
  return pooled;
}

// The window checks (dilation, "ceil_mode", "count_include_pad", the rank) are
// pool_window's.
void import_pool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const bool average = node.op_type() == "AveragePool";
  if (!average) refuse_indices(reader, node);
  PooledWindow p = windowed_pool(node, shape_of(operand(reader, node, 0)), average);
  add_pool_node(reader, node, average ? "avg_pool" : "max_pool", p.window, std::move(p.output_shape));
}

// GlobalAveragePool and GlobalMaxPool: one window over the whole height and width.
void import_global_pool(ONNXImporter& reader, const onnx::NodeProto& node) {
  PooledWindow p = global_pool(node, shape_of(operand(reader, node, 0)), 2);
  add_pool_node(reader, node, node.op_type() == "GlobalMaxPool" ? "max_pool" : "avg_pool",
                p.window, std::move(p.output_shape));
}

}  // namespace kestrova_qnf::onnx_reader
