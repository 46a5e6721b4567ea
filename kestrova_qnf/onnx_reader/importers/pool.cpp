// AveragePool, MaxPool and GlobalAveragePool: one "avg_pool" or "max_pool" node with
// two-entry window lists; the node takes its input's format.
#include <fmt/format.h>

#include <algorithm>

#include "kestrova_qnf/onnx_reader/importers/compute.hpp"
#include "kestrova_qnf/onnx_reader/importers/window.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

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

// The pooling layers have no dilation, round their extents down and leave padding out of
// an average. Automatic padding is made as for a convolution; a dilation, rounding up
// ("ceil_mode") where it gives another extent, and an average that counts the padding
// ("count_include_pad") where there is padding describe another result and are refused.
void import_pool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const bool average = node.op_type() == "AveragePool";
  const Record& input = operand(reader, node, 0);
  const IntList& in_shape = input.at("output_shape").as_int_list();
  Window w = read_window(node, WindowKind::pooling);
  const IntList in = spatial_extents(node, in_shape, "input");
  if (w.dilation != IntList{1, 1}) {
    throw ValueError(fmt::format("{}: \"dilations\" [{}] are not supported for pooling",
                                 node_label(node), fmt::join(w.dilation, ", ")));
  }
  apply_same_padding(node, w, in, w.size);
  const IntList out = pool_output_extents(node, w, in);
  if (attribute_int(node, "ceil_mode", 0) != 0 && pool_output_extents(node, w, in, true) != out) {
    throw ValueError(
        fmt::format("{}: \"ceil_mode\" gives output extents [{}] where pooling "
                    "layers give [{}]",
                    node_label(node), fmt::join(pool_output_extents(node, w, in, true), ", "),
                    fmt::join(out, ", ")));
  }
  const bool padded = w.head != IntList{0, 0} || w.tail != IntList{0, 0};
  if (average && padded && attribute_int(node, "count_include_pad", 0) != 0) {
    throw ValueError(
        fmt::format("{}: \"count_include_pad\" counts the padding in the average, "
                    "which pooling layers leave out",
                    node_label(node)));
  }
  IntList output_shape = in_shape;
  output_shape[2] = out[0];
  output_shape[3] = out[1];
  add_pool_node(reader, node, average ? "avg_pool" : "max_pool", w, std::move(output_shape));
}

void import_GlobalAveragePool(ONNXImporter& reader, const onnx::NodeProto& node) {
  const Record& input = operand(reader, node, 0);
  const IntList& in_shape = input.at("output_shape").as_int_list();
  spatial_extents(node, in_shape, "input");
  Window w;
  w.size = IntList(in_shape.begin() + 2, in_shape.end());
  IntList output_shape = in_shape;
  std::fill(output_shape.begin() + 2, output_shape.end(), 1);
  add_pool_node(reader, node, "avg_pool", w, std::move(output_shape));
}

}  // namespace kestrova_qnf::onnx_reader
