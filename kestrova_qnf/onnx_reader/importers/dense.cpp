// Gemm and MatMul: one "dense", "linear" or "matmul" node over the operands as ONNX gives
// them; nothing is transposed or folded here.
#include <fmt/format.h>

#include "kestrova_qnf/core/weight_shapes.hpp"
#include "kestrova_qnf/onnx_reader/importers/compute.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

const IntList& matrix_shape(const onnx::NodeProto& node, const Record& operand, const char* what) {
  const IntList& shape = operand.at("output_shape").as_int_list();
  if (shape.empty()) {
    throw IndexError(fmt::format("{}: operand {} has no dimensions", node_label(node), what));
  }
  return shape;
}

}  // namespace

// The node stands for A'.B' + C (A', B' transposed as the flags say): alpha and beta
// other than 1 would scale them and are refused (beta only where there is a C).
void import_Gemm(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& a_name = input_name(node, 0);
  const std::string& b_name = input_name(node, 1);
  const Record& a = operand(reader, node, 0);
  const Record& b = operand(reader, node, 1);
  const Record* c = optional_operand(reader, node, 2);
  const IntList& a_shape = matrix_shape(node, a, "A");
  const IntList& b_shape = matrix_shape(node, b, "B");
  const bool trans_a = attribute_int(node, "transA", 0) != 0;
  const bool trans_b = attribute_int(node, "transB", 0) != 0;
  for (const char* factor : {"alpha", "beta"}) {
    const double value = attribute_float(node, factor, 1.0);
    if (value != 1.0 && (c != nullptr || factor[0] == 'a')) {
      throw ValueError(
          fmt::format("{}: \"{}\" is {}; only 1 is supported", node_label(node), factor, value));
    }
  }
  const std::int64_t m = trans_a ? a_shape.back() : a_shape.front();
  const std::int64_t n = trans_b ? b_shape.front() : b_shape.back();
  weight_shapes::check_layer_channels(
      {.op = "Gemm",
       .node = name,
       .weights_out = n,
       .weights_in = trans_b ? b_shape.back() : b_shape.front(),
       .data_in = trans_a ? a_shape.front() : a_shape.back(),
       .bias = c ? std::optional<Shape>(shape_of(*c)) : std::nullopt});

  Graph& g = reader.nxgraph;
  g.add_node(name, Record{{"op", !trans_a && trans_b ? "linear" : "dense"},
                          {"A", a_name},
                          {"B", b_name},
                          {"transposeA", trans_a},
                          {"transposeB", trans_b},
                          {"datatype", a.at("datatype")},
                          {"format", "none"},
                          {"output_shape", IntList{m, n}}});
  g.add_edge(a_name, name);
  g.add_edge(b_name, name);
  if (c) {
    g.node(name).set("bias", input_name(node, 2));
    g.add_edge(input_name(node, 2), name);
  }
}

// The output shape follows numpy's matmul: a one-dimensional operand takes part as a row
// (A) or a column (B) that the result drops again, and the leading dimensions broadcast.
void import_MatMul(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& a_name = input_name(node, 0);
  const std::string& b_name = input_name(node, 1);
  const Record& a = operand(reader, node, 0);
  const Record& b = operand(reader, node, 1);
  const IntList& a_shape = matrix_shape(node, a, "A");
  const IntList& b_shape = matrix_shape(node, b, "B");
  const bool a_row = a_shape.size() == 1;
  const bool b_column = b_shape.size() == 1;
  const std::int64_t b_inner = b_column ? b_shape[0] : b_shape[b_shape.size() - 2];
  weight_shapes::check_layer_channels(
      {.op = "MatMul", .node = name, .weights_in = b_inner, .data_in = a_shape.back()});

  const IntList a_lead(a_shape.begin(), a_shape.end() - (a_row ? 1 : 2));
  const IntList b_lead(b_shape.begin(), b_shape.end() - (b_column ? 1 : 2));
  IntList output_shape = broadcast_dims(node, a_lead, b_lead);
  if (!a_row) output_shape.push_back(a_shape[a_shape.size() - 2]);
  if (!b_column) output_shape.push_back(b_shape.back());

  Graph& g = reader.nxgraph;
  g.add_node(name, Record{{"op", "matmul"},
                          {"A", a_name},
                          {"B", b_name},
                          {"transposeA", false},
                          {"transposeB", false},
                          {"datatype", a.at("datatype")},
                          {"format", "none"},
                          {"output_shape", std::move(output_shape)}});
  g.add_edge(a_name, name);
  g.add_edge(b_name, name);
}

}  // namespace kestrova_qnf::onnx_reader
