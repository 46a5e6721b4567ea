// Quantisation parameters of the quantize and dequantize nodes that stayed in the graph.
// - A channel axis of 1 becomes 0 when the parameters are per-tensor (one scale), where the
//   axis means nothing and the runtime takes 0. Per-channel parameters keep their axis 1:
//   that is where their channels are, whether the model gave the axis or left the default.
// - A dequantize node reads its input on the grid the input is stored on (the written
//   dequant layer gives the real values of its operand). Precondition of each form: the
//   input's grid is the dequantize node's own.
//   - A constant without a scale or a zero point of its own that no move reads takes the
//     dequantize node's parameters; one that dequantize nodes read on several grids takes
//     none, whatever the order of the nodes (it has no grid of its own: the model delivers its
//     integers as they are), and each reads a copy of it on its own grid
//     (onnx_cleanup::read_constant_on_grid). Every other tensor of integers has the grid the
//     first clean-up step settled for it (settle_stored_grids, stored_grid.hpp), or none:
//     plain integers. A node that a later step put between stored integers and the dequantize
//     node, moving them without a grid of its own, takes theirs.
//   - A constant already on another grid is read through a copy of it on the dequantize
//     node's grid.
//   - A computed input on another grid (a QuantizeLinear followed by a DequantizeLinear of
//     other parameters) is a ValueError naming both nodes and both grids: the file would
//     read the integers on the quantize node's grid.
// - An input of plain integers (no grid: computed from plain integers, such as a Clip of an
//   int8 model input, a model input that other nodes read as it is, or integers that
//   dequantize nodes read on several grids; stored_grid.hpp) keeps
//   them: the nodes before the dequantize node compute on the integers, and the dequantize
//   node becomes the float arithmetic that maps them, (q - zero point) * scale: a "sub" of
//   the zero point where it is not 0, then a "mul" by the scale that keeps the node's name.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_qnf/conversion_rules/quant_grid.hpp"
#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/errors.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/cleanup_helpers.hpp"
#include "kestrova_qnf/onnx_reader/cleanup/fold_helpers.hpp"
#include "kestrova_qnf/onnx_reader/onnx_importer.hpp"
#include "kestrova_qnf/onnx_reader/stored_grid.hpp"

namespace kestrova_qnf {

using model_graph::op_of;

namespace {

// One entry per tensor ([1], or [] beside a tensor of rank 0, whose result keeps rank 0), or one
// per index of `axis` of a tensor of `shape`, laid out to broadcast against it.
NdArray along_axis(const Value& values, const IntList& shape, std::int64_t axis) {
  const NdArray flat = astype(values.as_array(), dtypes::float32);
  if (flat.size() == 1) return reshape(flat, shape.empty() ? Shape{} : Shape{1});
  Shape dims(shape.size(), 1);
  dims.at(static_cast<std::size_t>(axis)) = flat.size();
  return reshape(flat, dims);
}

// The dequantize node `name` of plain integers as (q - zero point) * scale in float.
void dequantize_plain_integers(Graph& g, const std::string& name) {
  Record& node = g.node(name);
  const std::string source = node.at("x").as_text();
  const IntList shape = node.at("output_shape").as_int_list();
  const std::int64_t axis = node.at("quant_axis").to_int();
  const Value format = node.at("format");
  const auto add_constant = [&](const std::string& base, NdArray array) {
    const std::string constant = model_graph::unique_node_name(g, base);
    g.add_node(constant, Record{{"op", "constant"},
                                {"datatype", dtypes::float32},
                                {"format", "none"},
                                {"output_shape", IntList(array.shape())},
                                {"np_tensor", std::move(array)}});
    return constant;
  };
  std::string operand = source;
  const NdArray zero = along_axis(node.at("zero_point"), shape, axis);
  const std::vector<double> zeros = zero.to_doubles();
  if (std::any_of(zeros.begin(), zeros.end(), [](double z) { return z != 0.0; })) {
    const std::string zero_point = add_constant(name + "_zero_point", zero);
    operand = model_graph::unique_node_name(g, name + "_minus_zero_point");
    model_graph::add_node_with_operands(g, operand,
                                        Record{{"op", "sub"},
                                               {"x", source},
                                               {"y", zero_point},
                                               {"datatype", dtypes::float32},
                                               {"format", format},
                                               {"output_shape", shape}},
                                        {source, zero_point});
  }
  const std::string scale = add_constant(name + "_scale", along_axis(node.at("quant_scale"), shape, axis));
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) node.erase(key);
  node.set("op", "mul");
  node.set("x", operand);
  node.set("y", scale);
  node.set("datatype", dtypes::float32);
  if (operand != source) g.remove_edge(source, name);
  g.add_edge(operand, name);
  g.add_edge(scale, name);
}

void settle_axis(Record& node) {
  Value& axis = node.at("quant_axis");
  if (!axis.is_number() || axis.to_int() != 1) return;
  const Value* scale = node.get("quant_scale");
  if (scale == nullptr || onnx_cleanup::scale_count(*scale) <= 1) axis = Value(0);
}

}  // namespace

void ONNXImporter::clean_quant_dequant() {
  Graph& g = nxgraph;
  // Dequantize nodes of plain integers, rewritten after the walk (which reads the readers of
  // model inputs as the model gives them).
  std::vector<std::string> plain;
  // The axes of the dequantize nodes settled first: a copy of a constant on a dequantize
  // node's grid takes that node's axis, whichever node the walk meets first. The walk then
  // visits those nodes (settling an axis adds or removes no node).
  std::vector<std::pair<const std::string&, Record*>> dequants;
  for (auto& [name, node] : g.nodes_with_data()) {
    if (op_of(*node) != "dequant") continue;
    settle_axis(*node);
    dequants.emplace_back(name, node);
  }
  for (auto& [name, node] : dequants) {
    const std::string source_name = node->at("x").as_text();
    Record& source = g.node(source_name);
    if (!onnx_reader::reads_as_stored_values(g, source_name)) {
      plain.push_back(name);
      continue;
    }
    if (op_of(source) == "constant") {
      onnx_cleanup::read_constant_on_grid(g, source_name, name);
      continue;
    }
    if (!has_quant_grid(source)) {
      model_graph::copy_quant_keys(
          *node, source, {.rule = model_graph::QuantKeyRule::kRequired, .node = name});
      continue;
    }
    // Precondition of reading the input as it is: it is stored on the dequantize node's grid.
    if (same_quant_grid(source, *node)) continue;
    throw ValueError(fmt::format(
        "DequantizeLinear '{}' reads '{}' ({} node stored on {}) on another grid ({}); the "
        "converter reads a quantised tensor only on the grid it is stored on",
        name, source_name, with_article(op_of(source)), quant_grid_text(source), quant_grid_text(*node)));
  }
  for (const auto& name : plain) dequantize_plain_integers(g, name);
  for (auto& [name, node] : g.nodes_with_data()) {
    if (op_of(*node) == "quant") settle_axis(*node);
  }
}

}  // namespace kestrova_qnf
