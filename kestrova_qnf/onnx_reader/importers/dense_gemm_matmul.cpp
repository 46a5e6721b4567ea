// Gemm and MatMul: one "dense", "linear" or "matmul" node over the operands as ONNX gives
// them (a Gemm's C may add a bias constant or an "add" node); a Gemm's transposed A goes
// through a transpose node first.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// The model's shape of an operand.
const IntList& matrix_shape(const onnx::NodeProto& node, const Record& operand, const char* what) {
  const IntList& shape = shape_of(operand);
  if (shape.empty()) {
    throw IndexError(fmt::format("{}: operand {} has no dimensions", node_label(node), what));
  }
  return shape;
}

// How C joins the product. ONNX broadcasts C one way, to the result's [M, N]: each of its
// entries (counted from the right) is 1 or the result's own. The dense layer adds a bias of
// N values to every row, so
// - a C of shape [N] or [1, N] is that bias as it stands;
// - a constant C of one value ([], [1] or [1, 1]) over a constant B becomes a new [N] constant
//   repeating it, the bias;
// - any other C ([M, 1], [M, N], or one value that is not a constant) is added by an "add"
//   node under the output's name, after a layer without bias.
enum class GemmTerm { none, bias, repeated_bias, add };

GemmTerm gemm_term(const onnx::NodeProto& node, const Record* c, const Record& b, std::int64_t m,
                   std::int64_t n) {
  if (c == nullptr) return GemmTerm::none;
  const IntList& c_shape = shape_of(*c);
  const IntList result{m, n};
  bool broadcasts = c_shape.size() <= 2;  // a scalar C broadcasts too
  for (std::size_t i = 0; broadcasts && i < c_shape.size(); ++i) {
    const std::int64_t entry = c_shape[c_shape.size() - 1 - i];
    broadcasts = entry == 1 || entry == result[1 - i];
  }
  if (!broadcasts) {
    throw ValueError(fmt::format("{}: C of shape [{}] does not broadcast to the result [{}]",
                                 node_label(node), fmt::join(c_shape, ", "),
                                 fmt::join(result, ", ")));
  }
  if (n >= 0 && (c_shape == IntList{n} || c_shape == IntList{1, n})) return GemmTerm::bias;
  const bool one_value = c_shape.empty() || c_shape == IntList{1} || c_shape == IntList{1, 1};
  if (one_value && n >= 0 && c->contains("np_tensor") && b.contains("np_tensor")) {
    return GemmTerm::repeated_bias;
  }
  return GemmTerm::add;
}

}  // namespace

std::string add_transposed_a(ONNXImporter& reader, const std::string& layer,
                             const std::string& a_name, const IntList& a_shape, const Value& datatype) {
  const std::string rows = model_graph::unique_node_name(reader.nxgraph, layer + "_ks_transpose_a",
                                                         reader.model_tensor_names());
  model_graph::add_node_with_operands(reader.nxgraph, rows,
                                      Record{{"op", "transpose"},
                                             {"input", a_name},
                                             {"axes", IntList{1, 0}},
                                             {"datatype", datatype},
                                             {"format", "none"},
                                             {"output_shape", IntList{a_shape[1], a_shape[0]}}},
                                      {a_name});
  return rows;
}

// The layer stands for A'.B' + C (A', B' transposed as the flags say): alpha and beta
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
  if (a_shape.size() != 2 || b_shape.size() != 2) {
    throw ValueError(fmt::format("{}: A [{}] and B [{}] must both have two dimensions",
                                 node_label(node), fmt::join(a_shape, ", "),
                                 fmt::join(b_shape, ", ")));
  }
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
  const GemmTerm term = gemm_term(node, c, b, m, n);
  std::optional<Shape> bias_shape;
  if (term == GemmTerm::bias) bias_shape = shape_of(*c);
  if (term == GemmTerm::repeated_bias) bias_shape = Shape{n};
  weight_shapes::check_layer_channels(
      {.op = "Gemm",
       .node = name,
       .weights_out = n,
       .weights_in = trans_b ? b_shape.back() : b_shape.front(),
       .data_in = trans_a ? a_shape.front() : a_shape.back(),
       .bias = bias_shape});

  Graph& g = reader.nxgraph;
  const std::string c_name = c ? input_name(node, 2) : std::string();
  const std::string layer = term == GemmTerm::add
                                ? model_graph::unique_node_name(reader.nxgraph, name + "_ks_gemm",
                                                                reader.model_tensor_names())
                                : name;
  const Value datatype = a.at("datatype");
  // The dense and linear layers read A as rows of features: a transposed A is transposed
  // first, by a transpose node (its values at once when A is a constant).
  std::string rows = a_name;
  if (trans_a) {
    rows = add_transposed_a(reader, name, a_name, a_shape, datatype);
    if (const Value* values = a.get("np_tensor")) {
      g.node(rows).set("np_tensor", transpose(values->as_array(), {1, 0}));
    }
  }
  model_graph::add_node_with_operands(g, layer,
                                      Record{{"op", trans_b ? "linear" : "dense"},
                                             {"A", rows},
                                             {"B", b_name},
                                             {"transposeA", false},
                                             {"transposeB", trans_b},
                                             {"datatype", datatype},
                                             {"format", "none"},
                                             {"output_shape", IntList{m, n}}},
                                      {rows, b_name});
  if (term == GemmTerm::bias) {
    g.node(layer).set("bias", c_name);
    g.add_edge(c_name, layer);
  } else if (term == GemmTerm::repeated_bias) {
    const std::string bias = model_graph::unique_node_name(reader.nxgraph, name + "_ks_bias",
                                                           reader.model_tensor_names());
    const NdArray& one = c->at("np_tensor").as_array();
    add_constant(reader, bias, broadcast_to(reshape(one, {1}), {n}), c->at("datatype").as_dtype());
    g.node(layer).set("bias", bias);
    g.add_edge(bias, layer);
  } else if (term == GemmTerm::add) {
    model_graph::add_node_with_operands(g, name,
                                        Record{{"op", "add"},
                                               {"x", layer},
                                               {"y", c_name},
                                               {"datatype", datatype},
                                               {"format", "none"},
                                               {"output_shape", IntList{m, n}}},
                                        {layer, c_name});
  }
}

IntList matmul_shape(const onnx::NodeProto& node, const IntList& a, const IntList& b) {
  const bool a_row = a.size() == 1;
  const bool b_column = b.size() == 1;
  const IntList a_lead(a.begin(), a.end() - (a_row ? 1 : 2));
  const IntList b_lead(b.begin(), b.end() - (b_column ? 1 : 2));
  IntList shape = broadcast_dims(node, a_lead, b_lead);
  if (!a_row) shape.push_back(a[a.size() - 2]);
  if (!b_column) shape.push_back(b.back());
  return shape;
}

void import_MatMul(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& a_name = input_name(node, 0);
  const std::string& b_name = input_name(node, 1);
  const Record& a = operand(reader, node, 0);
  const Record& b = operand(reader, node, 1);
  const IntList& a_shape = matrix_shape(node, a, "A");
  const IntList& b_shape = matrix_shape(node, b, "B");
  const std::int64_t b_inner = b_shape.size() == 1 ? b_shape[0] : b_shape[b_shape.size() - 2];
  weight_shapes::check_layer_channels(
      {.op = "MatMul", .node = name, .weights_in = b_inner, .data_in = a_shape.back()});

  // The layer multiplies its operands as they are held. Where that product is not the
  // model's result as held (an operand held as four beside one of a single dimension, which
  // the product drops: [2, 3, 4, 5] by [5] gives [2, 3, 4], the model [1, 2, 3, 4]), a reshape
  // under the result's name gives it the model's shape.
  const IntList result = matmul_shape(node, a_shape, b_shape);
  const IntList computed = matmul_shape(node, a.at("output_shape").as_int_list(), b.at("output_shape").as_int_list());
  const bool reshaped = computed != held_shape(result);
  const std::string layer =
      reshaped ? model_graph::unique_node_name(reader.nxgraph, name + "_ks_matmul", reader.model_tensor_names())
               : name;
  Graph& g = reader.nxgraph;
  model_graph::add_node_with_operands(g, layer,
                                      Record{{"op", "matmul"},
                                             {"A", a_name},
                                             {"B", b_name},
                                             {"transposeA", false},
                                             {"transposeB", false},
                                             {"datatype", a.at("datatype")},
                                             {"format", "none"},
                                             {"output_shape", reshaped ? model_form(computed) : result}},
                                      {a_name, b_name});
  if (reshaped) {
    model_graph::add_node_with_operands(g, name,
                                        Record{{"op", "reshape"},
                                               {"input", layer},
                                               {"datatype", a.at("datatype")},
                                               {"format", "none"},
                                               {"output_shape", result}},
                                        {layer});
  }
}

}  // namespace kestrova_qnf::onnx_reader
