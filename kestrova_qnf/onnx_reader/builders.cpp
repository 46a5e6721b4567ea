// The shared builders of one- and two-input element-wise nodes.
#include <fmt/format.h>

#include "kestrova_qnf/onnx_reader/importer_template.hpp"

namespace kestrova_qnf {

using onnx_reader::input_name;
using onnx_reader::output_name;
using onnx_reader::shape_of;

void ONNXImporter::import_unary(const onnx::NodeProto& node, std::string_view op) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const Record& x = nxgraph.node(x_name);
  Record keys{{"op", op},
              {"x", x_name},
              {"datatype", x.at("datatype")},
              {"format", x.at("format")},
              {"output_shape", shape_of(x)}};
  nxgraph.add_node(name, keys);
  nxgraph.add_edge(x_name, name);
  onnx_reader::apply_five_dim_rule(*this, name);
}

void ONNXImporter::import_binary(const onnx::NodeProto& node, std::string_view op) {
  const std::string& name = output_name(node, 0);
  const std::string& x_name = input_name(node, 0);
  const std::string& y_name = input_name(node, 1);
  const Record& x = nxgraph.node(x_name);
  const Record& y = nxgraph.node(y_name);
  const Value datatype = x.at("datatype");
  IntList output_shape = calc_binary_shape(shape_of(x), shape_of(y));
  // x's own output_shape decides, also where its base_shape gave the operand shape.
  const Value format =
      x.at("output_shape").as_int_list() == output_shape ? x.at("format") : y.at("format");
  const NdArray* x_array = x.contains("np_tensor") ? &x.at("np_tensor").as_array() : nullptr;
  const NdArray* y_array = y.contains("np_tensor") ? &y.at("np_tensor").as_array() : nullptr;
  const NdArray x_payload = x_array ? *x_array : NdArray();
  const NdArray y_payload = y_array ? *y_array : NdArray();

  nxgraph.add_node(name, Record{{"op", op},
                                {"x", x_name},
                                {"y", y_name},
                                {"datatype", datatype},
                                {"format", format},
                                {"output_shape", std::move(output_shape)}});
  nxgraph.add_edge(x_name, name);
  nxgraph.add_edge(y_name, name);
  onnx_reader::apply_five_dim_rule(*this, name);

  if (op == "add" && x_array && y_array) {
    // The payload matches the record it belongs to: the sum of two constants of differing
    // types (which ONNX does not allow) takes the node's element type.
    Record& record = nxgraph.node(name);
    NdArray sum = astype(add(x_payload, y_payload), record.at("datatype").as_dtype());
    const IntList& shape = record.at("output_shape").as_int_list();
    if (sum.shape() != shape) {
      throw ValueError(fmt::format(
          "Add node '{}' of two constants gives values of shape [{}], not its shape [{}]", name,
          fmt::join(sum.shape(), ", "), fmt::join(shape, ", ")));
    }
    record.set("np_tensor", std::move(sum));
  }
}

}  // namespace kestrova_qnf
