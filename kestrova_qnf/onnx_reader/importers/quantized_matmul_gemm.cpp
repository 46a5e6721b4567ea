// QLinearMatMul and QGemm become "matmul" nodes; each data operand receives its own
// quantisation parameters, and the output's go on the nodes that produce it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kestrova_qnf/conversion_rules/weight_shapes.hpp"
#include "kestrova_qnf/onnx_reader/importers/importers.hpp"
#include "kestrova_qnf/onnx_reader/importers/operand_steps.hpp"

namespace kestrova_qnf::onnx_reader {

namespace {

// The reshape that drops the leading 1s of a batched operand `a`, shared by every
// QLinearMatMul that reads `a`: the one an earlier import made (a reshape of `a` named
// a + "_ks_matmul_reshape" or that name with a number, which no tensor of the model bears),
// else a new one under a free name (unique_node_name: past the model's tensor names and the
// names asked for the file's inputs, outputs and extra constants).
std::string operand_reshape_name(const ONNXImporter& reader, const std::string& a) {
  const std::string base = a + "_ks_matmul_reshape";
  const auto made_here = [&](const std::string& name) {
    if (name == base) return true;
    if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + "_") != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size() + 1), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const std::string& reader_of_a : reader.nxgraph.successors(a)) {
    if (!made_here(reader_of_a) || reader.import_nxgraph.has_node(reader_of_a)) continue;
    const Record& r = reader.nxgraph.node(reader_of_a);
    const Value* input = r.get("input");
    if (model_graph::op_is(r, "reshape") && input != nullptr && input->is_text() && input->as_text() == a) {
      return reader_of_a;
    }
  }
  return model_graph::unique_node_name(reader.nxgraph, base, reader.model_tensor_names());
}

void check_rank(const onnx::NodeProto& node, const std::string& operand_name, const IntList& shape,
                std::size_t least, std::size_t most) {
  if (shape.size() < least || shape.size() > most) {
    throw ValueError(fmt::format("{}: operand '{}' of shape [{}] has {} dimensions",
                                 node_label(node), operand_name, fmt::join(shape, ", "),
                                 shape.size()));
  }
}

}  // namespace

// Inputs: a, its scale and zero point, b, its scale and zero point, the output's scale and
// zero point.
void import_QLinearMatMul(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& a_name = input_name(node, 0);
  const std::string& b_name = input_name(node, 3);
  const Record& a = operand(reader, node, 0);
  const Record& b = operand(reader, node, 3);
  // The operands as they are held, which the layer multiplies (the model's shapes give the
  // result's).
  const IntList s_a = a.at("output_shape").as_int_list();
  const IntList s_b = b.at("output_shape").as_int_list();
  // Either operand may be one-dimensional, as in numpy's matmul: a vector a is one row, a
  // vector b one column, and the result drops that axis.
  check_rank(node, a_name, shape_of(a), 1, SIZE_MAX);
  check_rank(node, b_name, shape_of(b), 1, SIZE_MAX);
  const bool b_column = s_b.size() == 1;
  weight_shapes::check_layer_channels({.op = "QLinearMatMul",
                                       .node = name,
                                       .weights_out = b_column ? 1 : s_b.back(),
                                       .weights_in = b_column ? s_b[0] : s_b[s_b.size() - 2],
                                       .data_in = s_a.back()});
  const Value datatype = a.at("datatype");
  // The operand reshape drops the leading 1s of a batched a.
  const bool reshape_a =
      s_a.size() > 2 &&
      std::all_of(s_a.begin(), s_a.end() - 2, [](std::int64_t d) { return d == 1; });
  // a may give one scale per row, which runs along the second-last axis of the operand that
  // the product reads (a one-dimensional a is one row).
  const auto a_rank = static_cast<std::int64_t>(reshape_a ? 2 : s_a.size());
  const QuantParams a_params = quant_params(reader, node, 1, 2, datatype.as_dtype(),
                                            a_rank > 1 ? s_a[s_a.size() - 2] : 1, a_rank - 2);
  // b may give one scale per column, which runs along its last axis (a vector b is one
  // column).
  const QuantParams b_params =
      quant_params(reader, node, 4, 5, b.at("datatype").as_dtype(), b_column ? 1 : s_b.back(),
                   static_cast<std::int64_t>(s_b.size()) - 1);
  const QuantParams out_params = quant_params(reader, node, 6, 7, datatype.as_dtype());
  // The model's result (numpy's matmul, leading dimensions broadcast), which the output
  // reshape restores.
  const IntList result = matmul_shape(node, shape_of(a), shape_of(b));

  std::string a_operand = a_name;
  IntList a_shape = s_a;
  if (reshape_a) {
    a_operand = operand_reshape_name(reader, a_name);
    a_shape = IntList(s_a.end() - 2, s_a.end());
    model_graph::add_node_with_operands(reader.nxgraph, a_operand,
                                        Record{{"op", "reshape"},
                                               {"input", a_name},
                                               {"datatype", datatype},
                                               {"format", "none"},
                                               {"output_shape", a_shape}},
                                        {a_name});
  }

  const std::string product = model_graph::unique_node_name(
      reader.nxgraph, name + "_ks_batch_matmul", reader.model_tensor_names());
  const IntList product_shape = model_form(matmul_shape(node, a_shape, s_b));
  Record product_keys{{"op", "matmul"},      {"A", a_operand},
                      {"B", b_name},         {"transposeA", false},
                      {"transposeB", false}, {"datatype", datatype},
                      {"format", "none"},    {"output_shape", product_shape}};
  place_quant_params(product_keys, out_params);
  model_graph::add_node_with_operands(reader.nxgraph, product, product_keys, {a_operand, b_name});
  read_operand_on_grid(reader, a_operand, product, a_params);
  read_operand_on_grid(reader, b_name, product, b_params);

  Record out_keys{{"op", "reshape"},
                  {"input", product},
                  {"datatype", datatype},
                  {"format", "none"},
                  {"output_shape", result}};
  place_quant_params(out_keys, out_params);
  model_graph::add_node_with_operands(reader.nxgraph, name, out_keys, {product});
}

// Inputs: A, its scale and zero point, B, its scale and zero point, then optionally the
// bias C, the output's scale and its zero point. Without an output scale the product is
// given in float.
//
// The bias C holds int32 values on the scale a_scale x b_scale (one per output column when
// B has one scale per column) with zero point 0, as QLinearConv's bias does: it takes those
// parameters (on a copy of its own when another node reads it too), and the node is a dense
// or linear layer that adds it (A transposed first by a transpose node when "transA" asks).
// Without a bias the node is a matmul. "alpha" and "beta" other than 1 are refused.
void import_QGemm(ONNXImporter& reader, const onnx::NodeProto& node) {
  const std::string& name = output_name(node, 0);
  const std::string& a_name = input_name(node, 0);
  const std::string& b_name = input_name(node, 3);
  const Record& a = operand(reader, node, 0);
  const Record& b = operand(reader, node, 3);
  const IntList& s_a = shape_of(a);
  const IntList& s_b = shape_of(b);
  const bool trans_a = attribute_int(node, "transA", 0) != 0;
  const bool trans_b = attribute_int(node, "transB", 0) != 0;
  if (attribute_float(node, "alpha", 1.0) != 1.0) {
    throw ValueError("Support not implemented for scaled QGemm calls");
  }
  if (const double beta = attribute_float(node, "beta", 1.0); beta != 1.0) {
    throw ValueError(
        fmt::format("{}: \"beta\" is {}; only 1 is supported", node_label(node), beta));
  }
  check_rank(node, a_name, s_a, 2, 2);
  check_rank(node, b_name, s_b, 2, 2);
  const bool has_bias = has_input(node, 6);
  std::optional<Shape> bias_shape;
  if (has_bias) bias_shape = shape_of(operand(reader, node, 6));
  const std::int64_t columns = trans_b ? s_b[0] : s_b[1];
  weight_shapes::check_layer_channels({.op = "QGemm",
                                       .node = name,
                                       .weights_out = columns,
                                       .weights_in = trans_b ? s_b[1] : s_b[0],
                                       .data_in = trans_a ? s_a[0] : s_a[1],
                                       .bias = bias_shape});
  const DType a_type = a.at("datatype").as_dtype();
  const QuantParams a_params = quant_params(reader, node, 1, 2, a_type);
  // B may give one scale per column (output feature): axis 0 of a transposed B, else 1.
  const QuantParams b_params = quant_params(reader, node, 4, 5, b.at("datatype").as_dtype(),
                                            columns, trans_b ? 0 : 1);
  // The output's parameters, when the node gives them, describe the matmul node itself; its
  // element type is then the output zero point's.
  std::optional<QuantParams> out_params;
  DType datatype = dtypes::float32;
  if (has_input(node, 7)) {
    out_params = quant_params(reader, node, 7, 8, a_type);
    datatype = has_input(node, 8) ? operand(reader, node, 8).at("datatype").as_dtype() : a_type;
  }
  Graph& g = reader.nxgraph;
  const IntList output_shape{trans_a ? s_a[1] : s_a[0], columns};

  if (!has_bias) {
    Record keys{{"op", "matmul"},
                {"A", a_name},
                {"B", b_name},
                {"transposeA", trans_a},
                {"transposeB", trans_b},
                {"datatype", datatype},
                {"format", "none"},
                {"output_shape", output_shape}};
    if (out_params) place_quant_params(keys, *out_params);
    model_graph::add_node_with_operands(g, name, keys, {a_name, b_name});
    read_operand_on_grid(reader, a_name, name, a_params);
    read_operand_on_grid(reader, b_name, name, b_params);
    return;
  }

  std::string rows = a_name;
  if (trans_a) {
    rows = add_transposed_a(reader, name, a_name, s_a, Value(a_type));
  }
  const std::string bias = quantised_bias(reader, input_name(node, 6), a_params.scale, b_params.scale);
  Record keys{{"op", trans_b ? "linear" : "dense"},
              {"A", rows},
              {"B", b_name},
              {"transposeA", false},
              {"transposeB", trans_b},
              {"bias", bias},
              {"datatype", datatype},
              {"format", "none"},
              {"output_shape", output_shape}};
  if (out_params) place_quant_params(keys, *out_params);
  model_graph::add_node_with_operands(g, name, keys, {rows, b_name, bias});
  if (rows != a_name) read_operand_on_grid(reader, rows, name, a_params);
  read_operand_on_grid(reader, a_name, rows != a_name ? rows : name, a_params);
  read_operand_on_grid(reader, b_name, name, b_params);
}

}  // namespace kestrova_qnf::onnx_reader
