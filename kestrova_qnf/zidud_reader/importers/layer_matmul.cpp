// MatMul: one "matmul" node. A constant B marked as transposed is transposed into a new
// constant of this node's own, so the flag can be dropped; B itself stays as the model
// holds it, for its other consumers and for a second import of this node.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "kestrova_qnf/core/console.hpp"
#include "kestrova_qnf/core/shape_check.hpp"
#include "kestrova_qnf/zidud_reader/importers/layer.hpp"

namespace kestrova_qnf::zidud_reader {

namespace {

std::string shape_text(const IntList& shape) { return Value(shape).repr(); }

bool inner_dimensions_agree(const IntList& a, const IntList& b, bool ta, bool tb) {
  if (a.size() < 2 || b.size() < 2) return false;
  return a[ta ? 0 : 1] == b[tb ? 1 : 0];
}

void import_MatMul(ZIdudImporter& reader, const zidud_ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  // A's shape is copied before B's import, which may change the graph.
  const IntList a_shape = output_shape_of(reader.get_node_from_graph(dnn_node, 0));
  const std::string a = reader.gen_name(dnn_node.input(0));
  const Record& b_node = reader.get_node_from_graph(dnn_node, 1);
  std::string b = reader.gen_name(dnn_node.input(1));
  IntList b_shape = output_shape_of(b_node);
  const bool ta = get_attr(dnn_node, "transpose_a").b();
  bool tb = get_attr(dnn_node, "transpose_b").b();

  // The transposed copy of a constant B, added only once the checks have passed.
  std::optional<NdArray> folded;
  const Value* b_op = b_node.get("op");
  if (tb && b_op != nullptr && b_op->is_text() && b_op->as_text() == "constant") {
    const NdArray& value = constant_operand(b_node, dnn_node, "B");
    if (value.ndim() != 2) {
      throw ValueError(fmt::format("MatMul {}: a transposed constant B must be a matrix, not of shape {}", name,
                                   shape_text(value.shape())));
    }
    folded = transpose(value, {1, 0});
    b_shape = folded->shape();
    tb = false;
  }
  if (!inner_dimensions_agree(a_shape, b_shape, ta, tb)) {
    print_line("node_a shape" + shape_text(a_shape) + " node_b shape" + shape_text(b_shape));
    print_line(ta ? "True" : "False");
    raise_shape_propagation_error(reader.nxgraph, name, {a, b});
  }
  IntList as = a_shape, bs = b_shape;
  if (ta) std::reverse(as.begin(), as.end());
  if (tb) std::reverse(bs.begin(), bs.end());
  // Every entry of A but its last, then B's entries from position len(A) - 1 on.
  IntList output_shape(as.begin(), as.end() - 1);
  const std::size_t from = std::min(as.size() - 1, bs.size());
  output_shape.insert(output_shape.end(), bs.begin() + static_cast<std::ptrdiff_t>(from), bs.end());

  if (folded) {
    const std::string transposed = reader.derived_node_name(name, name + "_b_transposed");
    Record record = b_node;
    record.set("np_tensor", *folded);
    record.set("output_shape", b_shape);
    record.set("shape", b_shape);
    reader.nxgraph.add_node(transposed, record);
    b = transposed;
  }
  reader.nxgraph.add_node(name, Record{{"op", "matmul"},
                                       {"A", a},
                                       {"B", b},
                                       {"transposeA", ta},
                                       {"transposeB", tb},
                                       {"output_shape", output_shape}});
  reader.nxgraph.add_edge(a, name);
  reader.nxgraph.add_edge(b, name);
}

}  // namespace

ImporterTable matmul_layer_importers() { return {{"MatMul", &import_MatMul}}; }

}  // namespace kestrova_qnf::zidud_reader
