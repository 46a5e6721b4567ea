// AveragePool, MaxPool and GlobalAveragePool: one "avg_pool" or "max_pool" node with
// two-entry window lists; the node takes its input's format.

#include <algorithm>

#include "kestrova_qnf/onnx_reader/importers/compute.hpp"
#include "kestrova_qnf/onnx_reader/importers/window.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// Both importers end here, so the two kinds of pool differ only in the window, the shape and the
// "op" text they pass. The input's record must already be in the graph, since its datatype and
// format are copied from it.
void add_pool_node(ONNXImporter& reader, const onnx::NodeProto& node, std::string_view op,
                   const Window& w, IntList output_shape) {
  const std::string& name = output_name(node, 0);
  const std::string& input = input_name(node, 0);
  const Record& in = reader.nxgraph.node(input);
  reader.nxgraph.add_node(name, Record{{"op", op},
                                       {"input", input},
                                       {"size", w.size},
                                       {"stride", w.stride},
                                       {"head", w.head},
                                       {"tail", w.tail},
                                       {"datatype", in.at("datatype")},
                                       {"format", in.at("format")},
                                       {"output_shape", std::move(output_shape)}});
  reader.nxgraph.add_edge(input, name);
}

}  // namespace

// The window checks (dilation, "ceil_mode", "count_include_pad") are pool_window's.
void import_pool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const bool average = node.op_type() == "AveragePool";
  const IntList& in_shape = operand(reader, node, 0).at("output_shape").as_int_list();
  IntList out;
  const Window w = pool_window(node, in_shape, average, out);
  // Starting from the input's shape keeps batch and channels as they are; only axes 2 and 3 take
  // the extents that pool_window wrote to `out`.
  IntList output_shape = in_shape;
  output_shape[2] = out[0];
  output_shape[3] = out[1];
  add_pool_node(reader, node, average ? "avg_pool" : "max_pool", w, std::move(output_shape));
}

void import_GlobalAveragePool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const Record& input = operand(reader, node, 0);
  const IntList& in_shape = input.at("output_shape").as_int_list();
  // The result is dropped. The call stands before the `begin() + 2` arithmetic below, which needs
  // a shape of at least two entries.
  spatial_extents(node, in_shape, "input");
  Window w;
  // The window covers the whole spatial extent: {1, 1280, 7, 7} gives size {7, 7} and output {1,
  // 1280, 1, 1}. Stride, head and tail keep Window's defaults.
  w.size = IntList(in_shape.begin() + 2, in_shape.end());
  IntList output_shape = in_shape;
  std::fill(output_shape.begin() + 2, output_shape.end(), 1);
  add_pool_node(reader, node, "avg_pool", w, std::move(output_shape));
}

}  // namespace kestrova_qnf::onnx_reader
